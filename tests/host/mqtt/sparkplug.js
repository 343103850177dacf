// An independent Sparkplug B codec for the tests: Eclipse Tahu's
// sparkplug-payload, pinned in package-lock.json.
//   node sparkplug.js decode          stdin "TOPIC HEX" lines (mosquitto_sub -F '%t %x')
//                                     to stdout JSON lines {"topic", "payload"}
//   node sparkplug.js encode FILE JSON  the payload JSON describes, into FILE
// 64-bit values are written as decimal strings, so none loses a digit.
'use strict';
const fs = require('fs');
const readline = require('readline');
const Long = require('long');
const sparkplug = require('sparkplug-payload').get('spBv1.0');

function plain(key, value) {
  if (Long.isLong(value)) return value.toString();
  if (value && value.type === 'Buffer') return Buffer.from(value.data).toString('hex');
  return value;
}

if (process.argv[2] === 'decode') {
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    const [topic, hex] = line.split(' ');
    const payload = sparkplug.decodePayload(Buffer.from(hex || '', 'hex'));
    process.stdout.write(JSON.stringify({ topic, payload }, plain) + '\n');
  });
} else if (process.argv[2] === 'encode') {
  fs.writeFileSync(process.argv[3], sparkplug.encodePayload(JSON.parse(process.argv[4])));
} else {
  process.stderr.write('usage: sparkplug.js decode | encode FILE JSON\n');
  process.exit(2);
}
