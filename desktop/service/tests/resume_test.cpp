/*
 * Checks the records that carry a connection across a restart or boot (location, hop choice and
 * kill-switch flag) and the saved last location used for auto-connect. Encoding writes compact
 * JSON in a fixed key order, and decoding takes either an object or a fixed-length array and
 * refuses everything else. Reading a resume record from disk consumes it: the file is deleted
 * whether or not it decodes, while the saved location file stays. choose_resume_source then ranks
 * a restart record, then a boot record, then the saved location.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qorv-testkit/testkit.hpp"
#include "session/resume.hpp"

using namespace qorv::service::session;
using qorv::testkit::TempDir;
using qorv::testkit::write_file;

namespace {
// lstat looks at the directory entry itself, so a symlink left at the path counts as present even
// if its target is gone.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
}  // namespace

// Keys come out as location, hops, kill_switch with no spaces; the saved location is the same
// object without kill_switch.
TEST(ResumeRecord, EncodesCompactlyInFieldOrder) {
  EXPECT_EQ(encode_resume_record({"smart", HopChoice::single, true}),
            R"({"location":"smart","hops":"single","kill_switch":true})");
  EXPECT_EQ(encode_saved_location({"smart", HopChoice::automatic}), R"({"location":"smart","hops":"automatic"})");
}

TEST(ResumeRecord, DecodesObjectAndArrayFormsAndRefusesTheMalformed) {
  struct Case {
    const char* text;
    std::optional<ResumeRecord> want;
  };
  // Accepted: keys in any order, unknown keys with nested values, a hops value given as an object
  // whose single key names the choice, and surrounding whitespace. Refused: unknown or differently
  // cased hop names, a missing key, a repeated key, wrong value types, trailing text, arrays of
  // two or four elements, and a bare string.
  const Case cases[] = {
      {R"({"location":"de","hops":"three","kill_switch":false})", ResumeRecord{"de", HopChoice::three, false}},
      {R"({"kill_switch":true,"extra":[1,{"a":2}],"hops":"always","location":"se"})",
       ResumeRecord{"se", HopChoice::always, true}},
      {R"(["nl","three",false])", ResumeRecord{"nl", HopChoice::three, false}},
      {R"({"location":"de","hops":{"single":null},"kill_switch":true})", ResumeRecord{"de", HopChoice::single, true}},
      {" {\"location\":\"de\",\"hops\":\"single\",\"kill_switch\":true}\n", ResumeRecord{"de", HopChoice::single, true}},
      {R"({"location":"de","hops":"four","kill_switch":true})", std::nullopt},
      {R"({"location":"de","hops":"Single","kill_switch":true})", std::nullopt},
      {R"({"location":"de","hops":"single"})", std::nullopt},
      {R"({"location":"de","location":"se","hops":"single","kill_switch":true})", std::nullopt},
      {R"({"location":"de","hops":"single","kill_switch":1})", std::nullopt},
      {R"({"location":7,"hops":"single","kill_switch":true})", std::nullopt},
      {R"({"location":"de","hops":"single","kill_switch":true} x)", std::nullopt},
      {R"(["nl","three"])", std::nullopt},
      {R"(["nl","three",false,1])", std::nullopt},
      {R"("de")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_resume_record(c.text), c.want) << c.text;
  // The saved location's array form has two elements, and an object without hops is refused.
  EXPECT_EQ(decode_saved_location(R"(["de","single"])"), (SavedLocation{"de", HopChoice::single}));
  EXPECT_EQ(decode_saved_location(R"({"location":"de"})"), std::nullopt);
}

TEST(ResumeRecord, ReadingDeletesTheFileEvenWhenMalformed) {
  TempDir dir;
  const std::string good = dir / "resume.json";
  ASSERT_TRUE(write_resume_record(dir.path(), "resume.json", "de-fra", HopChoice::always, true));
  struct stat st {};
  ASSERT_EQ(::stat(good.c_str(), &st), 0);
  // The record is written owner-read/write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_resume_record(dir.path(), "resume.json"), (ResumeRecord{"de-fra", HopChoice::always, true}));
  EXPECT_FALSE(exists(good));
  // The first read removed the file, so a second read finds nothing.
  EXPECT_EQ(read_resume_record(dir.path(), "resume.json"), std::nullopt);  // never used twice

  const std::string bad = dir / "boot-resume.json";
  write_file(bad, R"({"location":"de","hops":"seven","kill_switch":true})");
  // A record that fails to decode is removed as well, so the next start does not read it again.
  EXPECT_EQ(read_resume_record(dir.path(), "boot-resume.json"), std::nullopt);
  EXPECT_FALSE(exists(bad));
}

TEST(ResumeRecord, SavedLocationIsNotDeleted) {
  TempDir dir;
  write_file(dir / "last-location.json", R"({"location":"se","hops":"single"})");
  // read_saved_location is given only the directory and reads last-location.json there.
  EXPECT_EQ(read_saved_location(dir.path()), (SavedLocation{"se", HopChoice::single}));
  EXPECT_TRUE(exists(dir / "last-location.json"));
}

TEST(ResumeSource, RestartThenBootThenAutoConnect) {
  const ResumeRecord restart{"a", HopChoice::single, true};
  const ResumeRecord boot{"b", HopChoice::three, false};
  const SavedLocation last{"c", HopChoice::always};
  qorv::proto::TunnelSettings off;  // kill switch off, on-demand never
  qorv::proto::TunnelSettings ks = off;
  ks.kill_switch = true;
  qorv::proto::TunnelSettings always = off;
  always.on_demand = qorv::proto::OnDemand::always;

  // A restart record wins over a boot record, and both keep their own kill-switch flag: boot's
  // false stays false even though ks has the kill switch on.
  EXPECT_EQ(choose_resume_source(restart, boot, last, ks), (ResumeSource{ResumeKind::Restart, "a", HopChoice::single, true}));
  EXPECT_EQ(choose_resume_source(std::nullopt, boot, last, ks), (ResumeSource{ResumeKind::Boot, "b", HopChoice::three, false}));
  // Auto-connect takes its kill-switch flag from the settings, not from the saved location.
  EXPECT_EQ(choose_resume_source(std::nullopt, std::nullopt, last, ks),
            (ResumeSource{ResumeKind::AutoConnect, "c", HopChoice::always, true}));
  EXPECT_EQ(choose_resume_source(std::nullopt, std::nullopt, last, always),
            (ResumeSource{ResumeKind::AutoConnect, "c", HopChoice::always, false}));
  // Auto-connect needs settings with the kill switch on or on-demand set to always; settings with
  // neither, absent settings, or no saved location give no source.
  EXPECT_EQ(choose_resume_source(std::nullopt, std::nullopt, last, off), std::nullopt);
  EXPECT_EQ(choose_resume_source(std::nullopt, std::nullopt, last, std::nullopt), std::nullopt);
  EXPECT_EQ(choose_resume_source(std::nullopt, std::nullopt, std::nullopt, ks), std::nullopt);
}
