// Value lists: copies and their limits, positions, release, and appends that fail for want
// of memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "params_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define PTEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define PTEST_SANITIZED 1
#endif
#endif

namespace {

// A list that frees itself.
struct List {
    func_params l{};
    ~List() { zarn_free_func_params(&l); }
    std::vector<func_param *> entries() const
    {
        std::vector<func_param *> out;
        for (func_param *e = l.first; e; e = e->next)
            out.push_back(e);
        return out;
    }
};

enum class Form { plain, value, value_add };

int append(Form form, func_params *l, const char *text, const char *name, int32_t limit)
{
    switch (form) {
    case Form::plain:
        return zarn_add_func_param(l, text, limit);
    case Form::value:
        // The third argument is not read: a pointer that must never be followed.
        return zarn_add_func_param_value(l, text, (const void *)0x1, limit);
    case Form::value_add:
        return zarn_add_func_param_value_add(l, text, name, limit);
    }
    return -99;
}

const Form kForms[] = {Form::plain, Form::value, Form::value_add};
const char *form_name(Form f)
{
    return f == Form::plain ? "zarn_add_func_param" : f == Form::value ? "zarn_add_func_param_value" : "zarn_add_func_param_value_add";
}

// The text copy: up to the first NUL, at most the limit (clamped to 1024) bytes.
TEST(ValueLists, TextCopiesAndLimits)
{
    const std::string long_text(3000, 'x');
    struct Case {
        const char *name;
        const char *text;
        int32_t limit;
        std::string stored;
        int32_t stored_limit;
    };
    const Case cases[] = {
        {"whole", "hello", 100, "hello", 100},
        {"cut at the limit", "hello", 3, "hel", 3},
        {"limit equal to the length", "hello", 5, "hello", 5},
        {"null text", nullptr, 10, "", 10},
        {"NUL inside", "ab\0cd", 10, "ab", 10},
        {"limit 0", "hello", 0, "", 0},
        {"limit 1024", long_text.c_str(), 1024, std::string(1024, 'x'), 1024},
        {"limit 1025 clamped", long_text.c_str(), 1025, std::string(1024, 'x'), 1024},
        {"limit 2000 clamped", long_text.c_str(), 2000, std::string(1024, 'x'), 1024},
        {"short text, large limit", "ab", 2000, "ab", 1024},
    };
    for (Form form : kForms) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(form_name(form)) + ": " + c.name);
            List list;
            ASSERT_EQ(append(form, &list.l, c.text, nullptr, c.limit), 0);
            ASSERT_EQ(list.l.count, 1);
            func_param *e = list.l.first;
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e, list.l.last);
            EXPECT_EQ(std::string(e->text), c.stored);
            EXPECT_EQ(e->limit, c.stored_limit);
            EXPECT_EQ(e->name, nullptr);
            EXPECT_EQ(e->index, 1);
            EXPECT_EQ(e->next, nullptr);
            EXPECT_EQ(list.l.failed, 0);
            if (c.text) {
                EXPECT_NE(e->text, c.text) << "the entry holds its own copy";
            }
        }
    }
}

// The name is copied whole (no limit applies to it), into the entry's own buffer.
TEST(ValueLists, NameCopies)
{
    struct Case {
        const char *name;
        std::string second;
        bool null;
    };
    const Case cases[] = {
        {"short", "FOO", false},
        {"empty", "", false},
        {"longer than any limit", std::string(5000, 'n'), false},
        {"null", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        List list;
        std::string name = c.second;
        ASSERT_EQ(zarn_add_func_param_value_add(&list.l, "text", c.null ? nullptr : name.c_str(), 2), 0);
        func_param *e = list.l.first;
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->text, "te");
        if (c.null) {
            EXPECT_EQ(e->name, nullptr);
            continue;
        }
        ASSERT_NE(e->name, nullptr);
        EXPECT_NE(e->name, name.c_str());
        EXPECT_EQ(std::string(e->name), c.second);
        if (!name.empty())
            name[0] = '#';
        EXPECT_EQ(std::string(e->name), c.second) << "a later change of the caller's text is not seen";
    }
}

// Positions count from 1 across all forms; the entries are chained in order.
TEST(ValueLists, IndexesAndOrder)
{
    List list;
    const char *texts[] = {"a", "bb", "ccc", "dddd", "eeeee", "f"};
    for (size_t i = 0; i < 6; i++)
        ASSERT_EQ(append(kForms[i % 3], &list.l, texts[i], "n", 100), 0);
    EXPECT_EQ(list.l.count, 6);
    std::vector<func_param *> e = list.entries();
    ASSERT_EQ(e.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(e[i]->index, (int32_t)i + 1);
        EXPECT_STREQ(e[i]->text, texts[i]);
        EXPECT_EQ(e[i]->name != nullptr, kForms[i % 3] == Form::value_add) << i;
    }
    EXPECT_EQ(list.l.first, e[0]);
    EXPECT_EQ(list.l.last, e[5]);
}

// An append follows the last entry's position, even when the count says otherwise.
TEST(ValueLists, IndexFollowsTheLastEntry)
{
    List list;
    ASSERT_EQ(zarn_add_func_param(&list.l, "a", 5), 0);
    list.l.last->index = 41;
    ASSERT_EQ(zarn_add_func_param(&list.l, "b", 5), 0);
    EXPECT_EQ(list.l.last->index, 42);
    EXPECT_EQ(list.l.count, 2);
}

// Freeing empties the list and keeps failed; a list without a first entry is left alone;
// a freed list takes appends again from position 1.
TEST(ValueLists, Free)
{
    List list;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(zarn_add_func_param_value_add(&list.l, "t", "n", 1), 0);
    list.l.failed = 1;
    zarn_free_func_params(&list.l);
    EXPECT_EQ(list.l.first, nullptr);
    EXPECT_EQ(list.l.last, nullptr);
    EXPECT_EQ(list.l.count, 0);
    EXPECT_EQ(list.l.failed, 1);

    zarn_free_func_params(&list.l);  // already empty
    EXPECT_EQ(list.l.failed, 1);

    ASSERT_EQ(zarn_add_func_param(&list.l, "again", 10), 0);
    EXPECT_EQ(list.l.first->index, 1);
    EXPECT_EQ(list.l.count, 1);
    EXPECT_EQ(list.l.failed, 1) << "no operation clears failed";

    func_params odd{};
    odd.count = 5;
    odd.failed = 1;
    zarn_free_func_params(&odd);
    EXPECT_EQ(odd.count, 5) << "a list without a first entry is not touched";
    EXPECT_EQ(odd.failed, 1);
}

// ---- Appends without memory ------------------------------------------------------------------

// Runs body in a child process and returns its exit status (-1 when it did not exit).
int in_child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Caps the address space at what is mapped now plus margin bytes.
bool cap_address_space(size_t margin)
{
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f)
        return false;
    unsigned long pages = 0;
    bool ok = fscanf(f, "%lu", &pages) == 1;
    fclose(f);
    if (!ok)
        return false;
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + margin;
    return setrlimit(RLIMIT_AS, &rl) == 0;
}

// Exit codes of the children.
constexpr int kPassed = 0;
constexpr int kNotCaused = 77;  // the allocation failure could not be brought about

// Checks a list of one entry ("kept") after a failed append.
int check_failed_append(func_params *l, func_param *kept, int rc)
{
    if (rc != -1)
        return 1;
    if (l->failed != 1)
        return 2;
    if (l->first != kept || l->last != kept || l->count != 1 || kept->next != nullptr)
        return 3;
    if (strcmp(kept->text, "kept") != 0 || kept->index != 1)
        return 4;
    return kPassed;
}

class ValueListsWithoutMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef PTEST_SANITIZED
        GTEST_SKIP() << "the sanitizers' allocators do not fail allocations by returning null";
#endif
    }
};

// The name cannot be copied: the entry is not added.
TEST_F(ValueListsWithoutMemory, NameCopyFails)
{
    int status = in_child([] {
        func_params l{};
        if (zarn_add_func_param(&l, "kept", 10) != 0)
            return 10;
        func_param *kept = l.first;
        const size_t big = 64u << 20;
        char *name = (char *)malloc(big);
        if (!name)
            return kNotCaused;
        memset(name, 'n', big - 1);
        name[big - 1] = '\0';
        // Room for the entry and its text, far too little for a second copy of the name.
        if (!cap_address_space(16u << 20))
            return kNotCaused;
        void *volatile probe = malloc(big);
        if (probe)
            return kNotCaused;
        return check_failed_append(&l, kept, zarn_add_func_param_value_add(&l, "text", name, 10));
    });
    if (status == kNotCaused)
        GTEST_SKIP() << "could not make the name's copy fail";
    EXPECT_EQ(status, kPassed);
}

// Not even the entry can be allocated: every form fails and sets failed.
TEST_F(ValueListsWithoutMemory, EntryAllocationFails)
{
    for (Form form : kForms) {
        SCOPED_TRACE(form_name(form));
        int status = in_child([form] {
            func_params l{};
            if (zarn_add_func_param(&l, "kept", 10) != 0)
                return 10;
            func_param *kept = l.first;
            if (!cap_address_space(0))
                return kNotCaused;
            // Use up what the heap still holds, every size class down to the smallest. The
            // blocks are chained so that the compiler cannot drop the allocations.
            void *chain = nullptr;
            for (size_t size = 1u << 20; size >= 8; size = size > 512 ? size / 2 : size - 8)
                while (void *block = malloc(size)) {
                    *(void **)block = chain;
                    chain = block;
                }
            if (!chain)
                return kNotCaused;
            void *volatile probe = calloc(1, sizeof(func_param));
            if (probe)
                return kNotCaused;
            return check_failed_append(&l, kept, append(form, &l, "text", "name", 10));
        });
        if (status == kNotCaused)
            GTEST_SKIP() << "could not use up the heap ";
        EXPECT_EQ(status, kPassed);
    }
}

}  // namespace
