// The benign set (see benign_values.h).
#include "benign_values.h"

#include <stdint.h>
#include <stdio.h>

#include <set>

namespace crsbench {
namespace {

// Builds a list of distinct, harmless-looking request values by filling about a dozen text
// patterns with entries from the fixed tables below. benign_values seeds one generator and calls
// one() in a loop, moving to the next pattern on each turn and keeping a string only the first
// time it appears. Every choice draws from that single generator, so an added draw, a reordered
// pattern or a table of another length changes the values that follow. Counts and timings taken by
// crs_compare.cpp before and after such an edit therefore cover different inputs.
const char *const kWords[] = {
    "account", "address", "after", "again", "album", "apple", "april", "autumn", "basket", "beach", "before",
    "birthday", "black", "blue", "book", "bottle", "bread", "bridge", "brown", "budget", "butter", "cable",
    "camera", "candle", "car", "card", "carpet", "castle", "chair", "cheese", "cherry", "child", "city", "class",
    "clock", "cloud", "coffee", "color", "comment", "copy", "corner", "cotton", "country", "cover", "cream",
    "customer", "daily", "dance", "data", "delivery", "design", "dinner", "doctor", "door", "dream", "dress",
    "drive", "early", "earth", "easy", "editor", "energy", "engine", "evening", "event", "family", "farm",
    "feature", "field", "film", "finger", "fire", "flower", "forest", "friday", "friend", "garden", "gift",
    "glass", "gold", "green", "group", "guitar", "hair", "hand", "happy", "health", "heart", "holiday", "home",
    "honey", "horse", "hotel", "house", "image", "island", "jacket", "journey", "kitchen", "label", "lake",
    "lamp", "language", "laptop", "leather", "lemon", "letter", "library", "light", "lunch", "market", "meeting",
    "member", "menu", "message", "metal", "milk", "minute", "mirror", "monday", "money", "morning", "mountain",
    "music", "nature", "news", "night", "north", "notebook", "ocean", "office", "orange", "order", "page",
    "paper", "party", "pencil", "people", "photo", "piano", "picture", "pizza", "planet", "plate", "pocket",
    "power", "price", "print", "product", "profile", "project", "purple", "quality", "question", "radio", "rain",
    "recipe", "record", "river", "road", "room", "salad", "sales", "school", "screen", "season", "service",
    "shirt", "shop", "silver", "simple", "sister", "small", "snow", "soap", "song", "south", "space", "spring",
    "square", "stone", "store", "story", "street", "student", "summer", "sunday", "support", "table", "team",
    "theme", "ticket", "time", "title", "today", "tower", "train", "travel", "tree", "update", "user", "valley",
    "video", "village", "water", "weather", "wedding", "window", "winter", "wood", "world", "yellow", "zebra",
};
// The accented letters lie outside ASCII: url_encode in crs_compare.cpp turns their bytes into
// percent escapes, while the library's side gets them raw.
const char *const kFirst[] = {"Anna", "Ben", "Chloé", "David", "Émile", "Fatima", "George", "Hana", "Ivan",
                              "Julia", "Kenji", "Lena", "Marco", "Nora", "Oscar", "Priya", "Quinn", "Rosa",
                              "Sven", "Tomás", "Uma", "Viktor", "Wei", "Yusuf", "Zoë"};
const char *const kLast[] = {"Müller", "Smith", "García", "Rossi", "Nowak", "Kim", "Dubois", "O'Brien", "Jensen",
                             "Silva", "Tanaka", "Novák", "Fischer", "Martin", "Kowalski", "Andersen", "López"};
const char *const kExt[] = {"pdf", "jpg", "JPG", "png", "docx", "xlsx", "txt", "csv", "zip", "mp3", "mp4",
                            "gif", "webp", "odt", "pptx", "svg", "heic", "json", "xml", "md"};
// None of these is localhost, the Host that crs_compare.cpp sends with benign requests, so a URL
// built here refers to another host in its level 2 count.
const char *const kHosts[] = {"example.com", "www.example.org", "shop.example.net", "cdn.example.com",
                              "blog.example.co.uk", "news.example.de", "maps.example.fr", "docs.example.io"};
const char *const kCities[] = {"Berlin", "Lisbon", "Kraków", "Osaka", "Toronto", "Nairobi", "Lyon", "Porto",
                               "São Paulo", "Reykjavík", "Melbourne", "Austin", "Zürich", "Bergen"};
// Ordinary prose that also carries quotes, semicolons, ampersands, hashes and brackets, characters
// that code uses too.
const char *const kSentences[] = {
    "Hello, how are you today?",
    "Please call me back after 5 pm.",
    "I'd like to change my delivery address.",
    "The package arrived damaged; can you send a new one?",
    "Thanks a lot - great service!",
    "Is this available in size M or L?",
    "We're closed on Sunday & Monday.",
    "My order number is #48213, placed yesterday.",
    "Can I pay by card (Visa) instead?",
    "Meeting moved to 10:30, room B.",
    "Don't forget the milk, eggs and bread.",
    "50% off everything until Friday!",
    "Rock & roll night at the club",
    "Q: what time does it open? A: 9 am",
    "Love this photo :)",
    "Best regards, the support team",
    "Sorry for the late reply.",
    "Your password must have 8+ characters.",
    "See you at the station at noon.",
    "Fish and chips, two portions please",
};

// A linear congruential generator; copying it would repeat the same draws, which is why one()
// takes it by reference.
struct Rng {
    uint64_t s;
    uint32_t next()
    {
        // Unsigned arithmetic wraps modulo 2^64, which is the generator's modulus.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Keeps the top 31 bits, as the low bits of a generator with a power-of-two modulus repeat
        // after short periods. Results stay below 2^31.
        return (uint32_t)(s >> 33);
    }
    // N is deduced from the array, so a table can grow without a length to update; a plain pointer
    // would not compile.
    template <typename T, size_t N>
    const char *pick(T (&a)[N])
    {
        return a[next() % N];
    }
    // Gives 0 to n - 1; n must not be 0, since the remainder would divide by zero.
    unsigned below(unsigned n) { return next() % n; }
};

// Each return copies the text into a std::string, so the local buffer does not outlive its use.
std::string one(Rng &r, unsigned kind)
{
    char b[512];
    switch (kind) {
    case 0:  // a word or two, as in a search box
        // A draw of 1 gives one word, 0 gives two.
        return r.below(2) ? std::string(r.pick(kWords)) : std::string(r.pick(kWords)) + " " + r.pick(kWords);
    case 1:  // a name
        snprintf(b, sizeof b, "%s %s", r.pick(kFirst), r.pick(kLast));
        return b;
    case 2:  // an uploaded or downloaded file's name
        snprintf(b, sizeof b, "%s_%s-%u.%s", r.pick(kWords), r.pick(kWords), r.below(3000), r.pick(kExt));
        return b;
    case 3:  // a relative path of a site's own
        snprintf(b, sizeof b, "%s/%s/%s.%s", r.pick(kWords), r.pick(kWords), r.pick(kWords),
                 r.below(2) ? "html" : r.pick(kExt));
        return b;
    case 4:  // a URL
        // The value holds its own ? and &; crs_compare.cpp percent-encodes it whole, so it remains
        // a single query argument.
        snprintf(b, sizeof b, "https://%s/%s/%s?id=%u&lang=%s", r.pick(kHosts), r.pick(kWords), r.pick(kWords),
                 r.below(100000), r.below(2) ? "en" : "de");
        return b;
    case 5:  // an e-mail address
        snprintf(b, sizeof b, "%s.%s%u@%s", r.pick(kWords), r.pick(kWords), r.below(100), r.pick(kHosts));
        return b;
    case 6:  // a date, a time, a price, a phone number
        switch (r.below(4)) {
        // The offsets give years 2010 to 2029 and months 1 to 12; stopping at day 28 keeps the
        // date valid in every month.
        case 0: snprintf(b, sizeof b, "20%02u-%02u-%02u", 10 + r.below(20), 1 + r.below(12), 1 + r.below(28)); break;
        case 1: snprintf(b, sizeof b, "%02u:%02u", r.below(24), r.below(60)); break;
        case 2: snprintf(b, sizeof b, "%u.%02u EUR", r.below(2000), r.below(100)); break;
        // The offsets fix the digit counts: 100 to 999, then 1000000 to 9999999.
        default: snprintf(b, sizeof b, "+49 %u %u", 100 + r.below(900), 1000000 + r.below(9000000)); break;
        }
        return b;
    case 7:  // a postal address
        snprintf(b, sizeof b, "%u %s Street, %s", 1 + r.below(300), r.pick(kWords), r.pick(kCities));
        return b;
    case 8:  // a sentence of a message or a comment
        // Returned directly and not used as a format, so the percent sign in one sentence is plain
        // text.
        return r.pick(kSentences);
    case 9:  // a title with numbers
        snprintf(b, sizeof b, "%s %s (%u)", r.pick(kWords), r.pick(kWords), 1990 + r.below(40));
        return b;
    case 10:  // a small JSON value from a script
        snprintf(b, sizeof b, "{\"%s\":\"%s\",\"count\":%u}", r.pick(kWords), r.pick(kWords), r.below(500));
        return b;
    default:  // an identifier, a token, a number
        switch (r.below(3)) {
        case 0: snprintf(b, sizeof b, "%s_%s_%u", r.pick(kWords), r.pick(kWords), r.below(99)); break;
        // Each half is padded to eight digits, so 0x1f becomes 0000001f; with 31-bit draws, a half
        // starts with 0 to 7.
        case 1: snprintf(b, sizeof b, "%08x%08x", r.next(), r.next()); break;
        default: snprintf(b, sizeof b, "%u", r.next() % 1000000); break;
        }
        return b;
    }
}

}  // namespace

// Returns exactly count values, in the order they were first made; a count of 0 gives an empty
// list.
std::vector<std::string> benign_values(size_t count)
{
    Rng r{20261221};
    std::vector<std::string> out;
    // Holds the values already taken, while out keeps their order, which a sorted set would lose.
    std::set<std::string> seen;
    unsigned kind = 0;
    while (out.size() < count) {
        std::string v = one(r, kind);
        // Advances even when the value turns out to be a duplicate. The sentence pattern has only
        // 20 possible values, so once they are used up its turns add nothing and the other
        // patterns fill the list. The 12 must match the cases of one(): 0 to 10 plus the default.
        kind = (kind + 1) % 12;
        if (seen.insert(v).second)
            out.push_back(v);
    }
    return out;
}

}  // namespace crsbench
