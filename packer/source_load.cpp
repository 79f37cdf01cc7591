#include "source_load.h"

#include <yaml-cpp/eventhandler.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace packer {

namespace {

thread_local int g_line_shift = 0;

// One pass over the parser's events, without building nodes, to find where each item of a
// block-style top-level `rules:` list starts and where the list ends.
struct ItemFinder : YAML::EventHandler {
    struct Level {
        bool map;
        bool expect_key;
    };
    std::vector<Level> stack;
    bool unsafe = false;        // anchors or aliases in the list, or a second `rules:` key
    bool key_is_rules = false;  // the current root key is `rules`
    bool seen_rules = false;
    bool in_rules = false;      // the rules list is the innermost open level but one
    bool rules_closed = false;
    bool have_end = false;
    YAML::Mark end;             // the root key after the list
    std::vector<YAML::Mark> items;
    struct Entry {
        std::string key;
        YAML::Mark key_mark, value_mark;
        bool anchors = false;  // defines an anchor, which other sections may name
    };
    std::vector<Entry> entries;  // the root mapping's keys, in order, with where their values start

    void node(const YAML::Mark &mark, YAML::anchor_t anchor, bool block_seq, bool is_scalar, const std::string &value,
              bool alias = false)
    {
        // An anchor or alias in the list would tie an item to text outside its slice.
        bool list_value = stack.size() == 1 && stack[0].map && !stack[0].expect_key && key_is_rules;
        if ((in_rules || list_value) && (anchor != YAML::NullAnchor || alias))
            unsafe = true;
        if (anchor != YAML::NullAnchor && !stack.empty() && !entries.empty())
            entries.back().anchors = true;
        if (stack.size() == 1 && stack[0].map) {
            Level &root = stack[0];
            if (root.expect_key) {
                entries.push_back({is_scalar ? value : std::string(), mark, YAML::Mark::null_mark()});
                if (rules_closed && !have_end) {
                    end = mark;
                    have_end = true;
                }
                key_is_rules = is_scalar && value == "rules";
                if (key_is_rules && seen_rules)
                    unsafe = true;
                seen_rules |= key_is_rules;
            } else {
                entries.back().value_mark = mark;
                if (key_is_rules && block_seq)
                    in_rules = true;
            }
            root.expect_key = !root.expect_key;
        } else if (in_rules && stack.size() == 2) {
            items.push_back(mark);
        } else if (!stack.empty() && stack.back().map) {
            stack.back().expect_key = !stack.back().expect_key;
        }
    }
    void open(bool map) { stack.push_back({map, true}); }
    void close()
    {
        if (in_rules && stack.size() == 2) {
            in_rules = false;
            rules_closed = true;
        }
        stack.pop_back();
    }

    void OnDocumentStart(const YAML::Mark &) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark &m, YAML::anchor_t a) override { node(m, a, false, false, ""); }
    void OnAlias(const YAML::Mark &m, YAML::anchor_t a) override { node(m, YAML::NullAnchor, false, false, "", a != 0); }
    void OnScalar(const YAML::Mark &m, const std::string &, YAML::anchor_t a, const std::string &v) override
    {
        node(m, a, false, true, v);
    }
    void OnSequenceStart(const YAML::Mark &m, const std::string &, YAML::anchor_t a,
                         YAML::EmitterStyle::value style) override
    {
        node(m, a, style != YAML::EmitterStyle::Flow, false, "");
        open(false);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark &m, const std::string &, YAML::anchor_t a, YAML::EmitterStyle::value) override
    {
        node(m, a, false, false, "");
        open(true);
    }
    void OnMapEnd() override { close(); }
};

size_t line_start(const std::string &text, size_t pos)
{
    while (pos > 0 && text[pos - 1] != '\n')
        --pos;
    return pos;
}

// The item's own line holds only "- " before its first node, so its slice can stand alone.
bool plain_item_line(const std::string &text, size_t pos)
{
    size_t at = line_start(text, pos);
    bool dash = false;
    for (; at < pos; ++at) {
        if (text[at] == '-' && !dash)
            dash = true;
        else if (text[at] != ' ')
            return false;
    }
    return dash;
}

// Blanks the values of the root keys that are not kept (each becomes a null, on the lines it
// had), so that they cost no tree. A value is left as it is when it cannot be blanked in place
// or defines an anchor (a kept section may name it).
void leave_out(std::string &text, const ItemFinder &finder, const std::set<std::string> &keep)
{
    for (size_t i = 0; i < finder.entries.size(); ++i) {
        const ItemFinder::Entry &e = finder.entries[i];
        if (e.key.empty() || keep.count(e.key) || e.anchors || e.value_mark.is_null() || e.value_mark.column < 1 ||
            e.value_mark.pos < e.key_mark.pos || (size_t)e.value_mark.pos >= text.size())
            continue;
        size_t from = (size_t)e.value_mark.pos;
        size_t to = i + 1 < finder.entries.size() ? line_start(text, (size_t)finder.entries[i + 1].key_mark.pos)
                                                  : text.size();
        if (to <= from || to > text.size())
            continue;
        for (size_t k = from; k < to; ++k)
            if (text[k] != '\n')
                text[k] = ' ';
        text[from] = '~';
    }
}

}  // namespace

LineShift::LineShift(int lines) : saved_(g_line_shift) { g_line_shift = saved_ + lines; }
LineShift::~LineShift() { g_line_shift = saved_; }
int current_line_shift() { return g_line_shift; }

PackSource load_pack_source_text(std::string text, const std::set<std::string> *keep)
{
    PackSource src;
    ItemFinder finder;
    {
        std::istringstream in(text);
        YAML::Parser parser(in);
        parser.HandleNextDocument(finder);  // syntax errors are thrown here, with their place
    }
    if (keep) {
        leave_out(text, finder, *keep);
        if (!keep->count("rules"))
            finder.items.clear();
    }
    bool slice = !finder.unsafe && finder.rules_closed && !finder.items.empty();
    for (size_t i = 0; slice && i < finder.items.size(); ++i)
        slice = finder.items[i].pos >= 0 && (size_t)finder.items[i].pos <= text.size() &&
                plain_item_line(text, (size_t)finder.items[i].pos);
    if (slice && finder.have_end)
        slice = finder.end.pos >= finder.items.back().pos && (size_t)finder.end.pos <= text.size();
    // The first item's line becomes " []", the empty list the document keeps.
    if (slice) {
        size_t from = line_start(text, (size_t)finder.items[0].pos);
        slice = text.find('\n', from) >= from + 3 && text.size() >= from + 3;
    }
    if (!slice) {
        src.root = YAML::Load(text);
        return src;
    }
    size_t list_end = finder.have_end ? line_start(text, (size_t)finder.end.pos) : text.size();
    for (size_t i = 0; i < finder.items.size(); ++i) {
        PackSource::Item it;
        it.begin = (size_t)finder.items[i].pos;
        it.end = i + 1 < finder.items.size() ? line_start(text, (size_t)finder.items[i + 1].pos) : list_end;
        it.line = finder.items[i].line;
        it.column = finder.items[i].column;
        src.rule_items.push_back(it);
    }
    // The document without the items: blanks keep every later line where it was.
    {
        std::string rest = text;
        size_t from = line_start(text, src.rule_items[0].begin);
        for (size_t i = from; i < list_end; ++i)
            if (rest[i] != '\n')
                rest[i] = ' ';
        rest.replace(from, 3, " []");
        src.root = YAML::Load(rest);
    }
    src.text = std::move(text);
    return src;
}

PackSource load_pack_source(const std::string &path, const std::set<std::string> *keep)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw YAML::BadFile(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        throw YAML::BadFile(path);
    return load_pack_source_text(std::move(ss).str(), keep);
}

YAML::Node rule_item(const PackSource &src, size_t i)
{
    const PackSource::Item &it = src.rule_items[i];
    std::string piece((size_t)it.column, ' ');
    piece.append(src.text, it.begin, it.end - it.begin);
    try {
        return YAML::Load(piece);
    } catch (YAML::Exception &e) {
        // The whole file parsed before, so this is not expected; keep the place right anyway.
        YAML::Mark m = e.mark;
        if (!m.is_null())
            m.line += it.line;
        throw YAML::ParserException(m, e.msg);
    }
}

}  // namespace packer
