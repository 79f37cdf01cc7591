// The prepared buffer and the letter queue.
#include <gtest/gtest.h>
#include <ctype.h>

#include <random>
#include <string>

#include "zarn/context.h"

namespace {

// ---- Prepared buffer ------------------------------------------------------------------------

class PreparedBufferTest : public ::testing::Test {
protected:
    // The buffer is state of the whole process, so it is emptied on both sides of each test; a
    // leftover fixed count would shift the slots and limits the next test counts on.
    void SetUp() override { zarn_clear_prepared_buffer(); }
    void TearDown() override { zarn_clear_prepared_buffer(); }
};

// Takes the buffer through its phases in order: request texts fill it up to 80, fixing freezes
// that part, dynamic texts continue up to 100 in all, and a restore drops only the dynamic ones.
TEST_F(PreparedBufferTest, LimitsAndRestore)
{
    EXPECT_EQ(zarn_is_prepared_buffer_fixed(), 0);
    for (int i = 0; i < 80; i++)
        ASSERT_EQ(zarn_add_prepared_buffer_req_data(("req " + std::to_string(i)).c_str()), 1) << i;
    EXPECT_EQ(zarn_add_prepared_buffer_req_data("one too many"), -1);
    EXPECT_EQ(zarn_add_prepared_buffer_req_data(nullptr), 0) << "null is refused before the limit";
    EXPECT_EQ(zarn_prepared_buffer_length(), 80);

    EXPECT_EQ(zarn_fix_prepared_buffer(), 80);
    EXPECT_EQ(zarn_is_prepared_buffer_fixed(), 80);
    for (int i = 80; i < 100; i++)
        ASSERT_EQ(zarn_add_prepared_buffer_dyn_data(("dyn " + std::to_string(i)).c_str()), 1) << i;
    EXPECT_EQ(zarn_add_prepared_buffer_dyn_data("one too many"), -1);
    EXPECT_EQ(zarn_add_prepared_buffer_dyn_data(nullptr), 0);
    EXPECT_EQ(zarn_prepared_buffer_length(), 100);
    EXPECT_STREQ(zarn_prepared_buffer_get(0), "req 0");
    EXPECT_STREQ(zarn_prepared_buffer_get(79), "req 79");
    EXPECT_STREQ(zarn_prepared_buffer_get(99), "dyn 99");
    EXPECT_EQ(zarn_prepared_buffer_get(100), nullptr);
    EXPECT_EQ(zarn_prepared_buffer_get(-1), nullptr);

    EXPECT_EQ(zarn_restore_buffer_for_dynamic(), 80);
    EXPECT_EQ(zarn_prepared_buffer_length(), 80);
    // The restore shortened the buffer to the fixed 80, so index 80 lies outside it and reads as
    // null until the next dynamic add takes that slot again.
    EXPECT_EQ(zarn_prepared_buffer_get(80), nullptr);
    EXPECT_EQ(zarn_add_prepared_buffer_dyn_data("again"), 1);
    EXPECT_STREQ(zarn_prepared_buffer_get(80), "again");
    EXPECT_STREQ(zarn_prepared_buffer_get(79), "req 79") << "the fixed part survives";
    EXPECT_EQ(zarn_is_prepared_buffer_fixed(), 80);
}

TEST_F(PreparedBufferTest, IndexBounds)
{
    EXPECT_EQ(zarn_prepared_buffer_get(0), nullptr) << "nothing stored yet";
    ASSERT_EQ(zarn_add_prepared_buffer_req_data("a"), 1);
    ASSERT_EQ(zarn_add_prepared_buffer_req_data(""), 1) << "an empty text takes a slot";
    // Two texts are stored, so only 0 and 1 are valid: 2 is the first index past the length, while
    // 99 and 100 lie on either side of the capacity. The lowest int is written as a subtraction
    // because the literal 2147483648 does not fit an int.
    struct {
        int index;
        const char *expected;
    } cases[] = {{-2147483647 - 1, nullptr}, {-1, nullptr}, {0, "a"}, {1, ""}, {2, nullptr}, {99, nullptr}, {100, nullptr}, {2147483647, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        const char *got = zarn_prepared_buffer_get(c.index);
        if (c.expected)
            EXPECT_STREQ(got, c.expected);
        else
            EXPECT_EQ(got, nullptr);
    }
}

TEST_F(PreparedBufferTest, LongTextsAreCutAndSlotsHoldNoStaleBytes)
{
    std::string long_text(5000, 'L');
    // With a fixed count of 0 the dynamic part starts at slot 0, so the later restore goes back to
    // an empty buffer and the next add writes this same slot.
    ASSERT_EQ(zarn_fix_prepared_buffer(), 0) << "fixing nothing gives 0";
    ASSERT_EQ(zarn_add_prepared_buffer_dyn_data(long_text.c_str()), 1);
    const char *slot = zarn_prepared_buffer_get(0);
    EXPECT_EQ(std::string(slot), std::string(4095, 'L'));
    EXPECT_EQ(slot[4095], '\0');

    // The same slot again with a short text: the rest of it is zero, not the old text.
    zarn_restore_buffer_for_dynamic();
    ASSERT_EQ(zarn_add_prepared_buffer_dyn_data("ab"), 1);
    EXPECT_EQ(zarn_prepared_buffer_get(0), slot);
    // "ab" ends at index 2, and the earlier text had filled indexes 0 to 4094 with 'L'. Copying
    // only the short text and its terminator would leave 'L' from index 3 on.
    for (int i = 2; i < 4096; i++)
        ASSERT_EQ(slot[i], '\0') << "byte " << i;

    // Exactly 4095 characters fit whole.
    std::string exact(4095, 'E');
    ASSERT_EQ(zarn_add_prepared_buffer_dyn_data(exact.c_str()), 1);
    EXPECT_EQ(std::string(zarn_prepared_buffer_get(1)), exact);

    zarn_clear_prepared_buffer();
    EXPECT_EQ(slot[0], '\0') << "clear zero-fills the slots";
    EXPECT_EQ(zarn_prepared_buffer_length(), 0);
    EXPECT_EQ(zarn_is_prepared_buffer_fixed(), 0);
}

// ---- Letter queue ---------------------------------------------------------------------------

// The queue as its behaviour is defined: newest first, repeats within the gap
// collapsed, at most 512 entries.
struct QueueModel {
    // Each entry is a letter and a '|', so the text is twice as long as the entry count and the
    // newest letter is at index 0.
    std::string text;
    uint64_t entries = 0, ops = 0, gap = 0;
    void init(uint64_t g)
    {
        text.clear();
        entries = ops = 0;
        gap = g;
    }
    void add(int letter)
    {
        char c = static_cast<char>(letter & 0xff);
        // An empty queue has '\0' as its newest letter, so the first add of a different letter is
        // not taken for a repeat, however large the gap.
        char newest = text.empty() ? '\0' : text[0];
        // The comparison is strict: at gap 2 a repeat after one operation collapses, and one after
        // two is queued. At gap 0 it never holds. A collapse also restarts the count, so "a+a+a"
        // at gap 2 stays "a|".
        if (c == newest && ops < gap) {
            ops = 0;
            return;
        }
        // A full queue loses its last two characters, the oldest letter and its separator, before
        // the new pair goes in front: 1024 characters become 1022 and then 1024 again.
        if (entries == 512)
            text.resize(text.size() - 2);
        else
            entries++;
        ops = 0;
        text = std::string{c, '|'} + text;
    }
    void anyop() { ops++; }
    void uppercase()
    {
        if (!text.empty())
            text[0] = static_cast<char>(toupper(static_cast<signed char>(text[0])));
    }
};

std::string queue_text()
{
    return std::string(zarn_queue_buffer_string());
}

// Runs a script of operations: a letter is added, '+' counts an operation, '^' upper-cases.
void run_queue_script(const std::string &script)
{
    for (char c : script) {
        if (c == '+')
            zarn_queue_buffer_anyop();
        else if (c == '^')
            zarn_queue_buffer_uppercase_last();
        else
            zarn_queue_buffer_add(c);
    }
}

TEST(LetterQueue, CollapsingWithRepeatGaps)
{
    struct Case {
        const char *name;
        uint64_t gap;
        const char *script;
        const char *expected;
    } cases[] = {
        {"nothing added", 0, "", ""},
        {"gap 0 queues every letter", 0, "aab", "b|a|a|"},
        {"gap 1 collapses an immediate repeat", 1, "aa", "a|"},
        {"gap 1, one operation between", 1, "a+a", "a|a|"},
        {"gap 2, one operation is not enough", 2, "a+a", "a|"},
        {"gap 2, two operations", 2, "a++a", "a|a|"},
        {"another letter between is no repeat", 5, "aba", "a|b|a|"},
        {"another letter resets the op count", 2, "a+b+a", "a|b|a|"},
        {"a collapsed repeat resets the op count", 2, "a+a+a", "a|"},
        {"collapsed repeats then enough operations", 2, "a+a++a", "a|a|"},
        {"operations before the first letter", 1, "++a", "a|"},
        {"upper-cased letter differs from its lower case", 5, "b^b", "b|B|"},
        {"upper-case twice", 0, "b^^", "B|"},
        {"upper-case on an empty queue", 0, "^", ""},
        {"upper-case only the newest", 0, "ab^", "B|a|"},
        {"non-letters unchanged", 0, "1^", "1|"},
        {"huge gap", UINT64_MAX, "a+++++a", "a|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zarn_queue_buffer_init(c.gap);
        run_queue_script(c.script);
        EXPECT_EQ(queue_text(), c.expected);
        EXPECT_EQ(zarn_queue_buffer_string_len(), strlen(c.expected));
    }
}

TEST(LetterQueue, LetterIsTheLowByte)
{
    zarn_queue_buffer_init(0);
    // 0x100 | 'a' is 0x161, whose low byte is 'a'. On the next line -256 + 'b' is -158, whose low
    // byte is 98, again 'b'.
    zarn_queue_buffer_add(0x100 | 'a');
    zarn_queue_buffer_add(-256 + 'b');
    EXPECT_EQ(queue_text(), "b|a|");
    zarn_queue_buffer_init(1);
    zarn_queue_buffer_add('a');
    zarn_queue_buffer_add(0x7700 | 'a');
    EXPECT_EQ(queue_text(), "a|") << "compared by the low byte";
}

TEST(LetterQueue, InitEmptiesTheQueue)
{
    zarn_queue_buffer_init(0);
    run_queue_script("abc");
    zarn_queue_buffer_init(1);
    EXPECT_EQ(queue_text(), "");
    EXPECT_EQ(zarn_queue_buffer_string_len(), 0u);
    // Had init kept 'c' as the newest letter, this add would count as an immediate repeat at gap 1
    // and collapse, leaving the queue empty.
    run_queue_script("c");
    EXPECT_EQ(queue_text(), "c|") << "the old newest letter is no repeat";
}

TEST(LetterQueue, KeepsTheNewest512Entries)
{
    zarn_queue_buffer_init(0);
    std::string expected;
    for (int i = 0; i < 513; i++) {
        char c = static_cast<char>('a' + i % 26);
        zarn_queue_buffer_add(c);
        expected = std::string{c, '|'} + expected;
    }
    // 513 letters make 1026 characters; the cut drops the last pair, the 'a' of add number 0.
    expected.resize(1024);
    EXPECT_EQ(zarn_queue_buffer_string_len(), 1024u);
    EXPECT_EQ(queue_text(), expected);
    // The text ends with the separator of the 512th newest letter (add number 2).
    EXPECT_EQ(queue_text().substr(1022), "b|");
}

// Several thousand operations with random letters, repeats, operations, upper-casing and
// re-inits, checked after each one against the model. The text is moved back to the end of
// its area many times on the way; it must stay one contiguous text inside one area.
TEST(LetterQueue, LongRunsMatchTheModel)
{
    for (uint64_t gap : {0u, 1u, 3u}) {
        SCOPED_TRACE(gap);
        // The seed is fixed for each gap, so a failing step number comes back on the next run.
        std::mt19937 rng(1234 + static_cast<unsigned>(gap));
        QueueModel model;
        model.init(gap);
        zarn_queue_buffer_init(gap);
        const char *lowest = zarn_queue_buffer_string(), *highest_end = lowest + 1;
        for (int step = 0; step < 20000; step++) {
            unsigned r = rng() % 100;
            if (r < 60) {
                // Letters from a small alphabet so that repeats happen, and some bytes above 127.
                int letter = r < 50 ? 'a' + static_cast<int>(rng() % 4) : 0x80 + static_cast<int>(rng() % 128);
                zarn_queue_buffer_add(letter);
                model.add(letter);
            } else if (r < 90) {
                zarn_queue_buffer_anyop();
                model.anyop();
            } else if (r < 99) {
                zarn_queue_buffer_uppercase_last();
                model.uppercase();
            } else if (step % 7 == 0) {
                // Reached in about one step of 700, so some 29 re-inits are to be expected in
                // 20000 steps, with long stretches between them in which the text can grow.
                zarn_queue_buffer_init(gap);
                model.init(gap);
            }
            const char *now = zarn_queue_buffer_string();
            lowest = std::min(lowest, now);
            highest_end = std::max(highest_end, now + zarn_queue_buffer_string_len() + 1);
            ASSERT_EQ(zarn_queue_buffer_string_len(), model.text.size()) << "step " << step;
            // The lengths were asserted equal just before, so this reads no further than the text
            // itself; its terminator is checked separately.
            ASSERT_EQ(std::string(now, model.text.size()), model.text) << "step " << step;
            ASSERT_EQ(now[model.text.size()], '\0') << "step " << step;
        }
        EXPECT_LE(highest_end - lowest, 4048) << "the text stays inside one area";
    }
}

// Moves happen where the area's start is reached; count them with a queue that only grows
// and then keeps its 512 entries, letters all distinct from their predecessor.
TEST(LetterQueue, MovesBackToTheEndOfTheArea)
{
    zarn_queue_buffer_init(0);
    std::string expected;
    // The text of an empty queue is only its terminator, which lies on the area's last byte.
    const char *area_end = zarn_queue_buffer_string() + 1;  // one past the area's last byte
    int moves = 0;
    const char *prev = zarn_queue_buffer_string();
    for (int i = 0; i < 6000; i++) {
        // The letters run from 'A' to 'r', so '|' is not among them and each differs from the one
        // before, also where 'A' follows 'r'.
        char c = static_cast<char>('A' + i % 50);
        zarn_queue_buffer_add(c);
        expected = std::string{c, '|'} + expected;
        if (expected.size() > 1024)
            expected.resize(1024);
        const char *now = zarn_queue_buffer_string();
        // An add without a move puts its pair in front and lowers the start by two bytes, so a
        // start above the previous one means that the text was moved.
        if (now > prev) {
            moves++;
            // After a move the text ends on the area's last byte again.
            EXPECT_EQ(now + zarn_queue_buffer_string_len() + 1, area_end) << "add " << i;
        }
        ASSERT_GE(now, area_end - 4048) << "add " << i;
        prev = now;
        ASSERT_EQ(std::string(now), expected) << "add " << i;
    }
    // The first move after 2023 adds, then one every 1511 adds.
    EXPECT_EQ(moves, 3);
}

}  // namespace
