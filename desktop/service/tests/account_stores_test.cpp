// "account/account.bin" and "owner.json" on real files: their line and JSON
// rules, links and modes in place, and a write cut short by a crash.
#include "accounts/stores.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mesh/state.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-testkit/testkit.hpp"

namespace qorv::service::accounts {
namespace {

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// access with F_OK follows symbolic links, so a link whose target is missing counts as absent
// here.
bool exists_on_disk(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
mode_t mode_of(const std::string& p) {
  struct stat st {};
  // EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // lstat describes a link itself rather than its target, and the 07777 mask keeps the permission,
  // setuid, setgid and sticky bits while dropping the file-type bits.
  return st.st_mode & 07777;
}

// The store is read line by line: the first line is the number (empty means none), the second the
// pending number, the third its expiry as a signed integer. A pending change exists only when the
// second line is non-empty and the third parses, and lines past the third are ignored.
TEST(AccountStore, LinesReadAsNumberAndPendingChange) {
  struct Case {
    std::string_view text;
    AccountStore want;
  };
  // Example: "abc\nnew\n+5\nignored\nlines" gives number "abc" and pending "new" expiring at 5,
  // while "abc\nnew\nsoon" keeps "abc" and loses the pending change because "soon" is not a
  // number.
  const Case cases[] = {
      {"", {}},
      {"abc", {"abc", std::nullopt}},
      {"abc\n", {"abc", std::nullopt}},
      {"\nnew\n1700", {std::nullopt, PendingNumberChange{"new", 1700}}},
      {"abc\nnew", {"abc", std::nullopt}},
      {"abc\nnew\nsoon", {"abc", std::nullopt}},
      {"abc\nnew\n-5", {"abc", PendingNumberChange{"new", -5}}},
      {"abc\nnew\n+5\nignored\nlines", {"abc", PendingNumberChange{"new", 5}}},
      {"abc\n\n1700", {"abc", std::nullopt}},
      // Nothing is trimmed: a carriage return stays part of the number and
      // makes the expiry unreadable.
      {"abc\r\nnew\r\n1700\r", {"abc\r", std::nullopt}},
  };
  // Streaming c.text names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(parse_account_store(c.text), c.want) << c.text;
}

TEST(AccountStore, WritesLinesWithoutATrailingFeedAndRemovesAnEmptyStore) {
  TempDir state;
  ASSERT_TRUE(open_account_dir(state.path()));
  // open_account_dir creates the "account" directory with mode 0700.
  EXPECT_EQ(mode_of(state / "account"), 0700u);
  const std::string path = state / "account/account.bin";

  // Fields are joined by single line feeds with none at the end, and the file gets mode 0600.
  ASSERT_TRUE(write_account_store(state.path(), "old", PendingNumberChange{"new", 1800}));
  EXPECT_EQ(read_file(path), "old\nnew\n1800");
  EXPECT_EQ(mode_of(path), 0600u);
  // A missing number is written as an empty first line, which the parser reads back as no number.
  ASSERT_TRUE(write_account_store(state.path(), std::nullopt, PendingNumberChange{"new", 1800}));
  EXPECT_EQ(read_file(path), "\nnew\n1800");

  // With neither a number nor a pending change, the file is removed rather than written empty, and
  // removing it again still succeeds.
  ASSERT_TRUE(write_account_store(state.path(), std::nullopt, std::nullopt));
  EXPECT_FALSE(exists_on_disk(path));
  EXPECT_TRUE(write_account_store(state.path(), std::nullopt, std::nullopt)) << "already gone";
  // A missing file reads as an empty store, not as an error.
  auto empty = read_account_store(state.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, AccountStore{});
}

TEST(AccountStore, CommitAndDropSettleThePendingChange) {
  TempDir state;
  ASSERT_TRUE(open_account_dir(state.path()));
  const std::string path = state / "account/account.bin";
  write_file(path, "old\nnew\n1800");
  // Committing moves the pending number into the first line and drops the other two lines; with
  // nothing pending it succeeds and leaves the file as it was.
  ASSERT_TRUE(commit_pending_number_change(state.path()));
  EXPECT_EQ(read_file(path), "new");
  ASSERT_TRUE(commit_pending_number_change(state.path())) << "nothing pending";
  EXPECT_EQ(read_file(path), "new");

  write_file(path, "old\nnew\n1800");
  // Dropping keeps only the current number; with no current number nothing is left, so the file is
  // removed.
  ASSERT_TRUE(drop_pending_number_change(state.path()));
  EXPECT_EQ(read_file(path), "old");
  write_file(path, "\nnew\n1800");
  ASSERT_TRUE(drop_pending_number_change(state.path()));
  EXPECT_FALSE(exists_on_disk(path));
}

TEST(AccountStore, RefusesTextThatIsNotUtf8AndALinkInPlace) {
  TempDir state;
  ASSERT_TRUE(open_account_dir(state.path()));
  const std::string path = state / "account/account.bin";
  // Text that is not valid UTF-8 makes the whole read fail.
  write_file(path, "ab\xff\xfe");
  auto bad = read_account_store(state.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "CryptUnprotectData(utf8)");

  write_file(state / "elsewhere", "linked-number");
  ::unlink(path.c_str());
  // The store is replaced by a symbolic link to another file; the read refuses it with
  // unexpected_reparse_point instead of following it.
  ASSERT_EQ(::symlink((state / "elsewhere").c_str(), path.c_str()), 0);
  auto linked = read_account_number(state.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().state.kind, core::StateErrorKind::unexpected_reparse_point);
  // A write replaces the link by a file of its own and leaves the target.
  ASSERT_TRUE(write_account_store(state.path(), "mine", std::nullopt));
  EXPECT_EQ(read_file(path), "mine");
  EXPECT_EQ(read_file(state / "elsewhere"), "linked-number");
}

TEST(AccountStore, WrongModesAreMadePrivateAgain) {
  TempDir state;
  // The directory and file start out with group and world permissions, so the test can see them
  // narrowed.
  ASSERT_EQ(::mkdir((state / "account").c_str(), 0755), 0);
  write_file(state / "account/account.bin", "number", 0644);
  // open_account_dir tightens an existing directory back to 0700, and the write below tightens the
  // file to 0600.
  ASSERT_TRUE(open_account_dir(state.path()));
  EXPECT_EQ(mode_of(state / "account"), 0700u);
  ASSERT_TRUE(write_account_store(state.path(), "number", PendingNumberChange{"n2", 9}));
  EXPECT_EQ(mode_of(state / "account/account.bin"), 0600u);
}

TEST(AccountStore, AWriteCutShortLeavesTheOldStoreAndIsCleanedUpByTheNext) {
  TempDir state;
  const std::string path = state / "account/account.bin";
  // There is no open_account_dir call here: the write creates the directory itself.
  ASSERT_TRUE(write_account_store(state.path(), "old", std::nullopt));
  // A crash between writing the temporary file and renaming it.
  write_file(core::temp_path_for(path), "half a n", 0600);
  // Reads ignore the leftover temporary file and still see the last renamed store.
  EXPECT_EQ(read_account_number(state.path()).value(), "old");
  ASSERT_TRUE(write_account_store(state.path(), "old", PendingNumberChange{"new", 7}));
  EXPECT_EQ(read_file(path), "old\nnew\n7");
  // After the next write, no temporary file remains.
  EXPECT_FALSE(exists_on_disk(core::temp_path_for(path)));
}

TEST(OwnerStore, RecordNeedsOneSidAndAnythingElseMeansNoOwner) {
  TempDir state;
  const std::string path = state / "owner.json";
  EXPECT_EQ(read_owner_subject(state.path()), std::nullopt) << "no file";

  // The record is compact JSON holding only "sid", written with mode 0600.
  ASSERT_TRUE(write_owner_record(state.path(), "uid:1000"));
  EXPECT_EQ(read_file(path), R"({"sid":"uid:1000"})");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_owner_subject(state.path()), "uid:1000");

  // Keys other than "sid" are ignored.
  write_file(path, R"({"extra":[1,2],"sid":"uid:7"})");
  EXPECT_EQ(read_owner_subject(state.path()), "uid:7");
  // An empty object, a repeated "sid", a non-string value, an array and non-JSON text all make
  // read_owner_record fail and read_owner_subject report no owner.
  for (std::string_view text : {"{}", R"({"sid":"uid:1","sid":"uid:2"})", R"({"sid":7})", "[]", "not json"}) {
    write_file(path, text);
    EXPECT_FALSE(read_owner_record(state.path())) << text;
    EXPECT_EQ(read_owner_subject(state.path()), std::nullopt) << text;
  }

  ASSERT_TRUE(remove_owner_record(state.path()));
  EXPECT_FALSE(exists_on_disk(path));
  // Removing an absent record still succeeds.
  EXPECT_TRUE(remove_owner_record(state.path())) << "already gone";
  write_file(state / "other.json", R"({"sid":"uid:0"})");
  // A symbolic link in place of owner.json is refused even though its target holds a valid record.
  ASSERT_EQ(::symlink((state / "other.json").c_str(), path.c_str()), 0);
  EXPECT_FALSE(read_owner_record(state.path()));
  EXPECT_EQ(read_owner_subject(state.path()), std::nullopt);
}

// Expiry 100 survives at now 99 and is dropped at now 100, so a change counts as expired once now
// reaches its expiry. With no current number, dropping leaves nothing and the file goes; a store
// without a pending change is untouched.
TEST(AccountStore, StartTidyDropsOnlyAnExpiredPendingChange) {
  struct Case {
    std::string_view before;
    std::int64_t now;
    std::optional<std::string_view> after;  // none: no file
  };
  const Case cases[] = {
      {"old\nnew\n100", 99, "old\nnew\n100"},
      {"old\nnew\n100", 100, "old"},
      {"\nnew\n100", 200, std::nullopt},
      {"old", 200, "old"},
  };
  for (const auto& c : cases) {
    TempDir state;
    ASSERT_TRUE(open_account_dir(state.path()));
    const std::string path = state / "account/account.bin";
    write_file(path, c.before);
    // The tidy's own result is not checked, only the file it leaves.
    tidy_account_store(state.path(), c.now);
    if (c.after) EXPECT_EQ(read_file(path), *c.after) << c.before << " at " << c.now;
    else EXPECT_FALSE(exists_on_disk(path)) << c.before;
  }
}

TEST(MeshState, ReadsWhatItWritesAndAnythingElseAsOff) {
  TempDir state;
  mesh::MeshState on{true, mesh::MeshSelection{mesh::MeshSelection::Kind::shared, "g1"}, true};
  // Saving writes compact JSON with the three fields in this order, and loading it gives back an
  // equal state.
  ASSERT_TRUE(mesh::save_mesh_state(state.path(), on));
  EXPECT_EQ(read_file(state / "mesh.json"), R"({"enabled":true,"selection":{"k":"shared","grant_id":"g1"},"offered":true})");
  EXPECT_EQ(mesh::load_mesh_state(state.path()), on);

  struct Case {
    std::string_view text;
    mesh::MeshState want;
  };
  // Missing fields take their defaults, and keys inside "selection" may come in any order. An
  // empty file, a repeated key, an unknown selection kind, or "own" without a member gives the
  // default state for the whole file. A three-element array is read as enabled, selection and
  // offered.
  const Case cases[] = {
      {"", {}},
      {R"({"enabled":true})", {true, std::nullopt, false}},
      {R"({"enabled":true,"enabled":false})", {}},
      {R"({"selection":{"member":"m","k":"own"}})", {false, mesh::MeshSelection{mesh::MeshSelection::Kind::own, "m"}, false}},
      {R"({"enabled":true,"selection":{"k":"other","member":"m"}})", {}},
      {R"({"enabled":true,"selection":{"k":"own"}})", {}},
      {R"([true,null,true])", {true, std::nullopt, true}},
  };
  for (const auto& c : cases) {
    write_file(state / "mesh.json", c.text);
    EXPECT_EQ(mesh::load_mesh_state(state.path()), c.want) << c.text;
  }
}

}  // namespace
}  // namespace qorv::service::accounts
