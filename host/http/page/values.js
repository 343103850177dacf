// How a value reads: in the watch table, on the plot's axes and in its
// cursor read-out. Raw values are numbers as the API gives them (BOOL 0/1,
// TIME in seconds); literals are the API's text (TRUE, 16#FFFF, T#1s).
'use strict';

const BIT_STRINGS = new Set(['BYTE', 'WORD', 'DWORD', 'LWORD']);
const DURATIONS = new Set(['TIME', 'TOD']);

// Bit strings can be shown in hex (their literal) or in decimal.
const hasFormats = (type) => BIT_STRINGS.has(type);

function hexText(n) {
  return '16#' + Math.round(n).toString(16).toUpperCase();
}

function durationText(seconds) {
  if (seconds === 0) return '0s';
  const sign = seconds < 0 ? '-' : '';
  const s = Math.abs(seconds);
  if (s < 1) return sign + +(s * 1000).toFixed(3) + 'ms';
  if (s < 60) return sign + +s.toFixed(3) + 's';
  const m = Math.floor(s / 60);
  return sign + m + 'm' + +(s - 60 * m).toFixed(3) + 's';
}

// The table's text: the literal, or a bit string's exact decimal number
// (read from the literal, since a raw LWORD can exceed a double's precision).
function tableText(watch, literal) {
  if (literal === null || literal === undefined) return '…';
  if (watch.format === 'dec' && literal.startsWith('16#'))
    return BigInt('0x' + literal.slice(3).replaceAll('_', '')).toString();
  return literal;
}

// The plot's text of a raw value, in the row's format.
function plotText(watch, raw) {
  if (raw === null || raw === undefined) return '–';
  if (watch.type === 'BOOL') return raw ? 'TRUE' : 'FALSE';
  if (DURATIONS.has(watch.type)) return durationText(raw);
  if (hasFormats(watch.type) && watch.format !== 'dec') return hexText(raw);
  return String(raw);
}

// The plot axis a row is drawn against; none for a STRING.
function plotScale(watch) {
  if (watch.type === 'STRING') return null;
  if (watch.type === 'BOOL') return 'lanes';
  if (DURATIONS.has(watch.type)) return 'time';
  if (hasFormats(watch.type) && watch.format !== 'dec') return 'hex';
  return 'number';
}
