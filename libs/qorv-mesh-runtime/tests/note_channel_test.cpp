#include <gtest/gtest.h>

#include <limits>

#include "qorv-mesh-runtime/messages/sealed.hpp"
#include "qorv-mesh-runtime/runtime/note_channel.hpp"

namespace qorv::mesh {
namespace {

MemberId note_channel_member(std::uint8_t b) {
  MemberId id;
  id.bytes.fill(b);
  return id;
}

// A restarted device starts from its clock, so its notes never fall behind
// the ones it sent before; a number at the top stays there.
TEST(NoteChannel, NumbersFollowTheLastNoteAndNeverFallBehindTheClock) {
  NoteChannel<LiveNotePlain> channel;
  LiveNotePlain note;
  channel.stamp(note, 5000, 77);
  EXPECT_EQ(note.seq, 5000u);
  EXPECT_EQ(note.issued_at, 77);
  channel.sent(note, {}, 5000);
  channel.stamp(note, 4000, 78);  // the clock went back: one more than the last
  EXPECT_EQ(note.seq, 5001u);
  note.seq = std::numeric_limits<std::uint64_t>::max();
  channel.sent(note, {}, 6000);
  channel.stamp(note, 7000, 79);
  EXPECT_EQ(note.seq, std::numeric_limits<std::uint64_t>::max());
}

TEST(NoteChannel, ANoteIsDueWhenOwedAndTheGapHasPassedAndNewRecipientsAreOwedOne) {
  NoteChannel<NotePlain> channel;
  const Key key{};
  const std::vector<NoteRecipient> one{{note_channel_member(1), key}};
  const std::vector<NoteRecipient> two{{note_channel_member(1), key}, {note_channel_member(2), key}};
  EXPECT_FALSE(channel.due(0, 0));
  channel.mark();
  EXPECT_TRUE(channel.due(0, 30000));
  NotePlain note;
  channel.stamp(note, 1000, 1);
  channel.sent(note, one, 1000);
  EXPECT_FALSE(channel.dirty());
  EXPECT_TRUE(channel.sent_to_all(one));
  EXPECT_FALSE(channel.sent_to_all(two));
  channel.mark();
  EXPECT_FALSE(channel.due(30999, 30000));
  EXPECT_TRUE(channel.due(31000, 30000));
  channel.settle();
  EXPECT_FALSE(channel.due(31000, 30000));
  // A member that left and comes back gets the note again.
  channel.keep_only({});
  EXPECT_FALSE(channel.sent_to_all(one));
}

}  // namespace
}  // namespace qorv::mesh
