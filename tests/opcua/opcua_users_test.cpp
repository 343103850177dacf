// The users file: what opcua-user add writes is what the server checks.
#include "opcua_users.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_error.h"

namespace {

namespace fs = std::filesystem;

// Each check after the load runs on a second object read back from disk, so it covers the written
// format as well as the lookup.
TEST(OpcuaUsers, SavedUsersLogInWithTheirPasswordOnly) {
  opcua_users users;
  users.set("alice", opcua_role::write, "alice's secret");
  users.set("bob", opcua_role::read, "bob's secret");
  users.set("alice", opcua_role::read, "a new secret");  // replaces
  users.save("users");
#ifndef _WIN32  // Windows keeps others out by the folder's access list, not by mode bits
  EXPECT_EQ(fs::status("users").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  opcua_users loaded = opcua_users::load("users");
  // Three calls to set leave two users, because the second one for alice replaced her role and
  // password instead of adding an entry.
  ASSERT_EQ(loaded.users().size(), 2u);
  const opcua_user* alice = loaded.check("alice", "a new secret");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->role, opcua_role::read);
  EXPECT_EQ(loaded.check("alice", "alice's secret"), nullptr);
  EXPECT_EQ(loaded.check("bob", "a new secret"), nullptr);
  // An unknown name gets a null result like a wrong password does, even with an empty password.
  EXPECT_EQ(loaded.check("carol", ""), nullptr);
  EXPECT_NE(loaded.check("bob", "bob's secret"), nullptr);

  std::ifstream in("users");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each password set above contains the word "secret" and neither user name does, so finding it
  // would mean a password was stored in the clear.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST(OpcuaUsers, AMalformedFileIsRefusedWithItsLine) {
  // 64 hex digits are 32 bytes, the size of a SHA-256 result.
  const std::string hash(64, 'a');
  // A valid line but for one field each.
  const std::string lines[] = {
      "alice:write:pbkdf2-sha256:1000:00ff",          // fields missing
      "alice:admin:pbkdf2-sha256:1000:00ff:" + hash,  // role
      "alice:write:md5:1000:00ff:" + hash,            // scheme
      "alice:write:pbkdf2-sha256:0:00ff:" + hash,     // rounds
      "alice:write:pbkdf2-sha256:1000:zz:" + hash,    // hex
      "alice:write:pbkdf2-sha256:1000:00ff:00ff",     // hash length
  };
  { std::ofstream("good") << "alice:write:pbkdf2-sha256:1000:00ff:" << hash << "\n"; }
  // The unaltered line has to load first. Otherwise the refusals below could come from something
  // the lines share and not from the one field changed in each.
  EXPECT_EQ(opcua_users::load("good").users().size(), 1u);
  for (const std::string& line : lines) {
    { std::ofstream("bad") << "# users\n" << line << "\n"; }
    try {
      opcua_users::load("bad");
      ADD_FAILURE() << line;
    } catch (const host_error& e) {
      // The comment line written first puts the faulty line second, so the reported number must
      // count comments too.
      EXPECT_NE(std::string(e.what()).find("bad:2:"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(opcua_users::load("missing"), host_error);
  // With true as the second argument a missing file gives an empty set of users; without it the
  // same call throws.
  EXPECT_TRUE(opcua_users::load("missing", true).users().empty());
}

TEST(OpcuaUsers, NamesAreWordsWithoutTheSeparator) {
  // The colon separates the fields of a line in the users file, so a name containing one could not
  // be read back.
  for (const char* name : {"", "a:b", "a b", "ümlaut"}) EXPECT_THROW(check_user_name(name), host_error) << name;
  for (const char* name : {"alice", "op.1", "svc_hist@plant-2"}) EXPECT_NO_THROW(check_user_name(name)) << name;
}

}  // namespace
