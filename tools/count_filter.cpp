// Checking of count requests and their run against the store.
//
// Every refusal names the field and the value at fault, so that a client
// that builds its filter by hand sees which part is wrong; the library
// itself decodes hex permissively and would count a mistyped value as a
// silent zero.
#include "count_filter.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "hex.hpp"
#include "values.hpp"

namespace qevcli {
namespace {

// Turns a filter given as JSON or as query parameters into a CountFilter, and runs such a filter
// on the store. Both parsers share the same value checks and stop at the first bad field,
// described in a FilterError. Block tags stay symbolic until run_filter resolves them against the
// current heads, clips the range to the stored blocks and picks a plain count, a series by blocks
// or one by time. The helpers after the parsers format buckets and widths and build the library's
// query. Refused values are cut to the length below before they are echoed.
constexpr size_t kShownValue = 80;  // characters of a refused value echoed back

}  // namespace

// The message for a series by time that meets blocks without a timestamp. first and last bound the
// gap and missing is how many blocks it counts: 5, 9 and 3 give "3 blocks of the range (blocks 5
// to 9) have no timestamp yet". A single block gets the singular wording.
std::string missing_text(uint64_t first, uint64_t last, uint64_t missing) {
    if (missing == 0) return "the blocks of the range have no timestamps yet";
    return std::to_string(missing) + (missing == 1 ? " block" : " blocks") + " of the range (" +
           (first == last ? "block " + std::to_string(first)
                          : "blocks " + std::to_string(first) + " to " + std::to_string(last)) +
           (missing == 1 ? ") has" : ") have") +
           " no timestamp yet: buckets of time need every block's (the fetcher fills them in from the node's "
           "headers); count a range of blocks that have them, or in blocks";
}

namespace {

std::string shown(const std::string &value) {
    // A value of exactly 80 characters is shown whole; one of 81 loses its last character to the
    // dots.
    return "'" + (value.size() > kShownValue ? value.substr(0, kShownValue) + "..." : value) + "'";
}

// Returns false every time, so that a check can record its error and leave in one statement.
bool fail(FilterError *error, std::string field, std::string message) {
    error->field = std::move(field);
    error->message = std::move(message);
    return false;
}

// The article is part of the name because the callers append it to "must be ..., not ". Objects
// fall under the default.
const char *kind_name(Json::Kind kind) {
    switch (kind) {
    case Json::kNull: return "null";
    case Json::kBool: return "a boolean";
    case Json::kNumber: return "a number";
    case Json::kString: return "a string";
    case Json::kArray: return "an array";
    default: return "an object";
    }
}

bool block_from_json(const Json &value, const std::string &field, BlockRef *out, FilterError *error) {
    // null counts as not given: *out keeps the value the caller set before.
    if (value.kind == Json::kNull) return true;
    if (value.kind != Json::kString)
        return fail(error, field, std::string("must be a hex block number or a tag, not ") + kind_name(value.kind));
    const std::string &t = value.text;
    // A tag is stored as a kind without a number; run_filter turns it into a block when the query
    // runs, so the filter itself does not go stale.
    if (t == "latest" || t == "finalized" || t == "safe") {
        out->kind = t == "latest" ? BlockRef::kLatest : t == "finalized" ? BlockRef::kFinalized : BlockRef::kSafe;
        return true;
    }
    if (t == "earliest") {
        *out = BlockRef{BlockRef::kNumber, 0};
        return true;
    }
    if (t == "pending") return fail(error, field, "'pending' is not indexed: use 'latest' or a block number");
    std::optional<uint64_t> n = parse_quantity(t);
    if (!n) {
        // "0x" and 16 digits are 18 characters, the most 64 bits can need. Longer text made of hex
        // digits is well formed but too large, so it gets a message of its own.
        if (t.size() > 18 && t.rfind("0x", 0) == 0 && qev::hex_digits(t.data() + 2, t.size() - 2))
            return fail(error, field, shown(t) + " is beyond 64 bits");
        return fail(error, field,
                    shown(t) + " is not a block: \"0x\" and 1 to 16 hex digits, or earliest, latest, finalized, safe");
    }
    *out = BlockRef{BlockRef::kNumber, *n};
    return true;
}

// The addresses and topics of one filter, counted against its limit.
struct Entries {
    // One instance serves a whole filter, so the limit applies to addresses and topics of all
    // positions together, not to each list.
    size_t count;
    size_t max;

    // One hex value of `digits` digits.
    bool add(const std::string &text, const std::string &field, size_t digits, const char *what,
             std::vector<std::string> *out, FilterError *error) {
        // The form is checked before the count, so a malformed value is reported as such even when
        // the filter is already full.
        if (!is_hex_value(text, digits))
            return fail(
                error, field,
                shown(text) + " is not " + what + " (0x and exactly " + std::to_string(digits) + " hex digits)");
        // Counting first lets exactly max entries through: with a limit of 1000 the 1001st is
        // refused.
        if (++count > max)
            return fail(error, field,
                        "more than " + std::to_string(max) + " addresses and topics in one filter (the limit)");
        out->push_back(text);
        return true;
    }
};

bool limit_from_text(const std::string &text, const std::string &field, int64_t *out, FilterError *error) {
    std::optional<uint64_t> v = parse_block(text);
    // The upper bound has to be checked before the cast, which would otherwise turn values from
    // 2^63 on into negative limits. Zero is refused too, so a limit that is given is at least 1.
    if (!v || *v == 0 || *v > static_cast<uint64_t>(INT64_MAX))
        return fail(error, field, shown(text) + " is not a positive number up to 2^63 - 1");
    *out = static_cast<int64_t>(*v);
    return true;
}

// "address": one address, an array of them, or null.
bool addresses_from_json(const Json &value, const std::string &name, Entries *entries, CountFilter *out,
                         FilterError *error) {
    if (value.kind == Json::kString) return entries->add(value.text, name, 40, "an address", &out->addresses, error);
    if (value.kind == Json::kNull) return true;
    if (value.kind != Json::kArray)
        return fail(error, name,
                    std::string("must be an address or an array of addresses, not ") + kind_name(value.kind));
    // An empty array adds nothing and so leaves the same filter as null. The index goes into the
    // field name, so a bad third entry is reported as address[2].
    for (size_t k = 0; k < value.values.size(); k++) {
        const std::string field = name + "[" + std::to_string(k) + "]";
        if (value.values[k].kind != Json::kString)
            return fail(error, field, std::string("must be an address string, not ") + kind_name(value.values[k].kind));
        if (!entries->add(value.values[k].text, field, 40, "an address", &out->addresses, error)) return false;
    }
    return true;
}

// One position of "topics": null, one topic, or an array of them.
bool position_from_json(const Json &position, const std::string &field, Entries *entries, std::vector<std::string> *out,
                        FilterError *error) {
    // A null position adds no topic but keeps its place: in [null, T] the topic T belongs to
    // position 1.
    if (position.kind == Json::kNull) return true;
    if (position.kind == Json::kString) return entries->add(position.text, field, 64, "a topic", out, error);
    if (position.kind != Json::kArray)
        return fail(error, field,
                    std::string("must be null, a topic or an array of topics, not ") + kind_name(position.kind));
    for (size_t m = 0; m < position.values.size(); m++) {
        const std::string entry_field = field + "[" + std::to_string(m) + "]";
        if (position.values[m].kind != Json::kString)
            return fail(error, entry_field,
                        std::string("must be a topic string, not ") + kind_name(position.values[m].kind));
        if (!entries->add(position.values[m].text, entry_field, 64, "a topic", out, error)) return false;
    }
    return true;
}

bool topics_from_json(const Json &value, const std::string &name, Entries *entries, CountFilter *out,
                      FilterError *error) {
    if (value.kind == Json::kNull) return true;
    if (value.kind != Json::kArray)
        return fail(error, name, std::string("must be an array, not ") + kind_name(value.kind));
    // This check also guards the indexing below, since out->topics has four elements.
    if (value.values.size() > 4)
        return fail(error, name,
                    "has " + std::to_string(value.values.size()) + " positions; a log has at most 4 topics");
    for (size_t k = 0; k < value.values.size(); k++) {
        if (!position_from_json(value.values[k], name + "[" + std::to_string(k) + "]", entries, &out->topics[k], error))
            return false;
    }
    return true;
}

// A string limit may be written as parse_block allows, hex included; a JSON number must consist of
// digits alone, which refuses signs, fractions and exponents.
bool limit_from_json(const Json &value, const std::string &name, CountFilter *out, FilterError *error) {
    if (value.kind == Json::kNull) return true;
    if (value.kind == Json::kString) return limit_from_text(value.text, name, &out->limit, error);
    if (value.kind != Json::kNumber)
        return fail(error, name, std::string("must be a positive number, not ") + kind_name(value.kind));
    // Integers only, as digits: 1e3 or 10.0 are refused rather than rounded.
    if (value.text.find_first_not_of("0123456789") != std::string::npos)
        return fail(error, name, shown(value.text) + " is not a positive whole number");
    return limit_from_text(value.text, name, &out->limit, error);
}

}  // namespace

// Resets *out first and fills it field by field, so after a refusal it may hold part of the filter
// and must not be used. The field every is known only when series is set; for a plain count it is
// refused like any unknown name.
bool filter_from_json(const Json &object, size_t max_entries, CountFilter *out, FilterError *error, bool series) {
    *out = CountFilter{};
    if (object.kind != Json::kObject)
        return fail(error, "params[0]", std::string("must be a filter object, not ") + kind_name(object.kind));
    Entries entries{0, max_entries};
    for (size_t i = 0; i < object.names.size(); i++) {
        const std::string &name = object.names[i];
        const Json &value = object.values[i];
        // Compared with all names before it, since the parsed object keeps repeated names; without
        // this a second address field would quietly add to the first.
        for (size_t j = 0; j < i; j++) {
            if (object.names[j] == name) return fail(error, name, "given twice");
        }
        bool ok = false;
        if (name == "fromBlock" || name == "toBlock") {
            ok = block_from_json(value, name, name == "fromBlock" ? &out->from : &out->to, error);
        } else if (name == "blockHash") {
            // Clients that send every field may pass null here; any other value is refused rather
            // than ignored, which would count a different range.
            ok = value.kind == Json::kNull ||
                 fail(error, name, "not supported: the index keeps no block hashes; use fromBlock and toBlock");
        } else if (name == "address") {
            ok = addresses_from_json(value, name, &entries, out, error);
        } else if (name == "topics") {
            ok = topics_from_json(value, name, &entries, out, error);
        } else if (name == "limit") {
            ok = limit_from_json(value, name, out, error);
        } else if (name == "every" && series) {
            if (value.kind == Json::kString)
                ok = every_from_text(value.text, name, &out->every, &out->every_seconds, error);
            else if (value.kind == Json::kNumber && value.text.find_first_not_of("0123456789") == std::string::npos)
                ok = every_from_text(value.text, name, &out->every, &out->every_seconds, error);
            else
                ok = fail(error, name,
                          "must be a positive whole number of blocks (or a text such as \"1d\"), not " +
                              (value.kind == Json::kNumber ? shown(value.text) : kind_name(value.kind)));
        } else {
            ok = fail(error, name,
                      series ? "unknown field (a filter has fromBlock, toBlock, address, topics, limit and every)"
                             : "unknown field (a filter has fromBlock, toBlock, address, topics and limit)");
        }
        if (!ok) return false;
    }
    // every_from_text refuses a width of 0, so 0 here means the field was not given.
    if (series && out->every == 0) return fail(error, "every", "is required: the blocks of each bucket");
    return true;
}

// The same filter from URL parameters. Repeating address or topic0 to topic3 adds alternatives to
// that list, while from, to, limit and every may appear once. Unlike the JSON form, a missing from
// means block 0.
bool filter_from_query(const std::vector<std::pair<std::string, std::string>> &params, size_t max_entries,
                       CountFilter *out, FilterError *error, bool series) {
    *out = CountFilter{};
    out->from = BlockRef{BlockRef::kNumber, 0};
    Entries entries{0, max_entries};
    bool seen_from = false, seen_to = false, seen_limit = false, seen_every = false;
    for (const auto &[name, value] : params) {
        // Marks a parameter as seen and refuses its second use, before the value is looked at.
        auto once = [&](bool *seen) {
            if (*seen) return fail(error, name, "given twice");
            *seen = true;
            return true;
        };
        if (name == "from" || name == "to") {
            if (!once(name == "from" ? &seen_from : &seen_to)) return false;
            std::optional<uint64_t> n = parse_block(value);
            if (!n) return fail(error, name, shown(value) + " is not a block number (decimal, or 0x and hex digits)");
            (name == "from" ? out->from : out->to) = BlockRef{BlockRef::kNumber, *n};
        } else if (name == "address") {
            if (!entries.add(value, name, 40, "an address", &out->addresses, error)) return false;
        } else if (name.size() == 6 && name.rfind("topic", 0) == 0 && name[5] >= '0' && name[5] <= '3') {
            // The condition above admits just the digits 0 to 3, so the index stays within the
            // four topic lists.
            if (!entries.add(value, name, 64, "a topic", &out->topics[name[5] - '0'], error)) return false;
        } else if (name == "limit") {
            if (!once(&seen_limit) || !limit_from_text(value, name, &out->limit, error)) return false;
        } else if (name == "every" && series) {
            if (!once(&seen_every) || !every_from_text(value, name, &out->every, &out->every_seconds, error))
                return false;
        } else {
            return fail(error, name,
                        series ? "unknown parameter (address, topic0 to topic3, from, to, limit, every)"
                               : "unknown parameter (address, topic0 to topic3, from, to, limit)");
        }
    }
    if (series && out->every == 0) return fail(error, "every", "is required: the blocks of each bucket");
    return true;
}

bool every_from_text(const std::string &text, const std::string &field, uint64_t *out, bool *seconds,
                     FilterError *error) {
    *seconds = false;
    // A plain number is tried first and means blocks. A zero or a number parse_block cannot take
    // falls through to the checks below and ends in the last error.
    std::optional<uint64_t> v = parse_block(text);
    if (v && *v > 0) {
        *out = *v;
        return true;
    }
    // Index of the first character that is not a digit. It must be the last one and a unit letter:
    // "12h" gives 2 in a text of 3 characters and passes, while "1.5d" gives 1 and is refused, as
    // is "h" with 0.
    const size_t digits = text.find_first_not_of("0123456789");
    if (digits > 0 && digits != std::string::npos && digits + 1 == text.size() &&
        std::string("hdw").find(text.back()) != std::string::npos) {
        const uint64_t unit = text.back() == 'h' ? 3600 : text.back() == 'd' ? 86400 : 604800;
        // The bound is tested by dividing 2^62 by the unit, so the product below cannot overflow.
        // "2w" becomes 2 * 604800 = 1209600 seconds.
        std::optional<uint64_t> n = parse_block(text.substr(0, digits));
        // The library takes widths up to 2^62 seconds.
        if (!n || *n == 0 || *n > (1ull << 62) / unit)
            return fail(error, field, shown(text) + " is not a positive number of hours, days or weeks up to 2^62 s");
        *out = *n * unit;
        *seconds = true;
        return true;
    }
    return fail(error, field,
                shown(text) + " is not a positive number of blocks, or of hours, days or weeks (1h, 1d, 1w)");
}

boost::json::object bucket_json(const SeriesBucket &b) {
    boost::json::object o{{"first", b.first}, {"last", b.last}};
    // Only buckets of time carry a start; buckets of blocks are fully described by first and last.
    if (b.timed) o["start"] = time_text(b.start);
    o["count"] = b.count;
    return o;
}

// UTC in ISO form, so 0 gives 1970-01-01T00:00:00Z. A time that gmtime_r cannot convert, or whose
// text does not fit the buffer, is given as the bare number of seconds.
std::string time_text(int64_t t) {
    const auto tt = static_cast<time_t>(t);
    struct tm tm {};
    char buf[40];
    if (gmtime_r(&tt, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return std::to_string(t);
    return buf;
}

// Writes a width in the notation every_from_text reads, in the largest unit that fits: 48h comes
// back as 2d and 14d as 2w. It expects widths in seconds to be whole hours, as every_from_text
// produces them, so that the last division is exact.
std::string every_text(uint64_t every, bool seconds) {
    if (!seconds) return std::to_string(every);
    if (every % 604800 == 0) return std::to_string(every / 604800) + "w";
    if (every % 86400 == 0) return std::to_string(every / 86400) + "d";
    return std::to_string(every / 3600) + "h";
}

// The width in words, for use after "buckets of". One unit is given without its number, so 86400
// seconds read "day", 7200 read "2 hours" and 5400, not a whole number of hours, "5400 seconds".
std::string width_text(uint64_t every, bool seconds) {
    if (!seconds) return every == 1 ? "block" : std::to_string(every) + " blocks";
    struct Unit {
        uint64_t s;
        const char *one;
    } const units[] = {{604800, "week"}, {86400, "day"}, {3600, "hour"}, {1, "second"}};
    // The units run from the largest down and the first that divides the width wins; in another
    // order a week would come out as 168 hours.
    for (const Unit &u : units)
        if (every % u.s == 0) return every == u.s ? u.one : std::to_string(every / u.s) + " " + u.one + "s";
    return std::to_string(every) + " seconds";
}

// Gives its outcome through *status and leaves in *needed the number of buckets the range takes,
// which the caller needs to word a refusal. *out is filled only when the status is QEV_OK or
// QEV_ERR_LIMIT.
void time_series(qev_t *store, qev_query_t *query, uint64_t seconds, uint64_t max_buckets,
                 std::vector<SeriesBucket> *out, qev_status_t *status, uint64_t *needed) {
    out->clear();
    *needed = 0;
    // The buckets are learnt from the call itself (n 0 counts nothing); a
    // store that grows meanwhile may need more on the next call.
    std::vector<qev_time_bucket_t> buckets;
    uint64_t want = 0;
    *status = qev_query_time_series(store, query, seconds, nullptr, 0, &want);
    // An argument error together with a bucket count means the buffer was too small; with want
    // still 0 it is a real error and is not retried. Three tries bound the loop even if the store
    // keeps growing.
    for (int attempt = 0; attempt < 3 && *status == QEV_ERR_ARGUMENT && want > 0; attempt++) {
        *needed = want;
        // Leaves before the buffer is allocated, with the argument error still in *status and
        // *needed above the maximum; run_filter recognises the refusal by that pair. A maximum of
        // 0 means no limit here.
        if (max_buckets > 0 && want > max_buckets) return;
        buckets.assign(want, qev_time_bucket_t{});
        *status = qev_query_time_series(store, query, seconds, buckets.data(), buckets.size(), &want);
    }
    if (*status != QEV_OK && *status != QEV_ERR_LIMIT) return;
    *needed = want;
    int64_t sum = 0;
    // Bounded by both numbers, because want is what the library reports and buckets is what was
    // really allocated.
    for (uint64_t i = 0; i < want && i < buckets.size(); i++) {
        const qev_time_bucket_t &b = buckets[i];
        out->push_back({b.first_block, b.last_block, b.count, true, b.start});
        sum += b.count;
        // A count stopped by the limit ends in the bucket that passes it, and the later ones are
        // left out. With a limit of 10 and counts 4, 5, 3, 0 the sums are 4, 9, 12, so three
        // buckets remain.
        if (*status == QEV_ERR_LIMIT && sum > query->limit) break;
    }
}

// Puts block ranges to the bare counts of a series. The caller must pass no more counts than the
// range has buckets, or to - first would wrap around.
std::vector<SeriesBucket> series_buckets(uint64_t from, uint64_t to, uint64_t every, const std::vector<int64_t> &counts,
                                         bool partial, int64_t limit) {
    std::vector<SeriesBucket> out;
    int64_t sum = 0;
    for (uint64_t i = 0; i < counts.size(); i++) {
        const uint64_t first = from + i * every;
        // The last bucket is cut at to: 100 to 125 in tens ends with 120 to 125. Taking the
        // smaller distance before adding keeps the sum from overflowing when to is near the top of
        // 64 bits.
        out.push_back({first, first + std::min(every - 1, to - first), counts[i]});
        sum += counts[i];
        if (partial && sum > limit) break;
    }
    return out;
}

// Clips an inclusive range to a store that holds blocks 0 to end - 1. With end 50, 10 to 200
// becomes 10 to 49; a start of 50 or above, or one beyond to, leaves any unset.
StoredRange stored_range(uint64_t from, uint64_t to, uint64_t end) {
    StoredRange range;
    // An empty store has to be caught first, since end - 1 would wrap to the largest number.
    if (end == 0 || from > std::min(to, end - 1)) return range;
    range.any = true;
    range.from = from;
    range.to = std::min(to, end - 1);
    return range;
}

// Builds a query without a range or limit, which the caller sets. *out is left alone when the
// allocation fails.
qev_status_t make_query(const std::vector<std::string> &addresses, const std::vector<std::string> (&topics)[4],
                        QueryPtr *out) {
    uint64_t topics_len[4];
    for (int k = 0; k < 4; k++) topics_len[k] = topics[k].size();
    qev_query_t *raw = nullptr;
    const qev_status_t status = qev_query_alloc(&raw, addresses.size(), topics_len);
    if (status != QEV_OK) return status;
    out->reset(raw);
    // The query points at the characters of these strings and does not copy them here, so both
    // lists must stay alive and unchanged until the query has run.
    for (size_t i = 0; i < addresses.size(); i++) raw->addresses[i].encoded = addresses[i].c_str();
    for (int k = 0; k < 4; k++) {
        for (size_t i = 0; i < topics[k].size(); i++) raw->topics[k][i].encoded = topics[k][i].c_str();
    }
    return QEV_OK;
}

// Returns false when the request itself is refused, with *error telling why. Errors of the library
// mostly come back as true with result->status set, so callers must check both; missing timestamps
// are the exception and become a refusal of every.
bool run_filter(qev_t *store, const Heads &heads, const CountFilter &filter, CountResult *result, FilterError *error,
                size_t max_buckets) {
    *result = CountResult{};
    // 0 stands in for an empty store to avoid wrapping; stored_range still sees indexed_end 0 and
    // finds nothing to count.
    const uint64_t newest = heads.indexed_end == 0 ? 0 : heads.indexed_end - 1;
    auto resolve = [&](const BlockRef &ref, const char *field, uint64_t *out) {
        switch (ref.kind) {
        case BlockRef::kNumber: *out = ref.number; return true;
        case BlockRef::kLatest: *out = newest; return true;
        default: break;
        }
        const bool finalized = ref.kind == BlockRef::kFinalized;
        const uint64_t tagged = finalized ? heads.finalized : heads.safe;
        // The largest number marks a head that is not known. A known one is capped at the newest
        // indexed block, as the node may be ahead of the index.
        if (tagged == UINT64_MAX)
            return fail(error, field,
                        std::string("the node reports no ") + (finalized ? "finalized" : "safe") + " block");
        *out = std::min(tagged, newest);
        return true;
    };
    uint64_t from = 0, to = 0;
    if (!resolve(filter.from, "fromBlock", &from) || !resolve(filter.to, "toBlock", &to)) return false;
    // Tags stand for the newest block, which none may yet be: a range from a
    // number to "latest" is empty then, not reversed.
    if (from > to && filter.from.kind == BlockRef::kNumber && filter.to.kind == BlockRef::kNumber)
        return fail(error, "fromBlock", "block " + std::to_string(from) + " is above toBlock " + std::to_string(to));
    const StoredRange range = stored_range(from, to, heads.indexed_end);
    // The division drops the rest, hence the 1: blocks 100 to 125 in tens are 25 / 10 + 1 = 3
    // buckets. Widths in seconds give 0 here and meet the limit inside time_series instead.
    const uint64_t buckets =
        range.any && filter.every > 0 && !filter.every_seconds ? (range.to - range.from) / filter.every + 1 : 0;
    // Has to come before the counts vector is allocated, since its size is this number.
    if (buckets > max_buckets)
        return fail(error, "every",
                    "the range " + std::to_string(range.from) + " to " + std::to_string(range.to) + " in buckets of " +
                        std::to_string(filter.every) + " blocks is " + std::to_string(buckets) +
                        " buckets, over the limit of " + std::to_string(max_buckets));
    result->counted = range.any;
    // Nothing stored in the range is a valid answer: the count stays at its initial value and no
    // query is made.
    if (!result->counted) return true;
    result->from = range.from;
    result->to = range.to;

    QueryPtr query;
    result->status = make_query(filter.addresses, filter.topics, &query);
    if (result->status != QEV_OK) return true;
    // The clipped range, not the asked one, so that the query covers just what result reports as
    // counted.
    query->from_block = range.from;
    query->to_block = range.to;
    query->limit = filter.limit;
    const auto started = std::chrono::steady_clock::now();
    if (filter.every == 0) {
        result->status = qev_query(store, query.get(), &result->count);
    } else if (filter.every_seconds) {
        uint64_t needed = 0;
        time_series(store, query.get(), filter.every, max_buckets, &result->buckets, &result->status, &needed);
        // Tells a refused number of buckets from other argument errors, which stay in
        // result->status.
        if (result->status == QEV_ERR_ARGUMENT && needed > max_buckets)
            return fail(error, "every",
                        "the range " + std::to_string(range.from) + " to " + std::to_string(range.to) +
                            " in buckets of " + width_text(filter.every, true) + " is " + std::to_string(needed) +
                            " buckets, over the limit of " + std::to_string(max_buckets));
        // The library is asked again for where the gap lies, so that the message can name the
        // blocks.
        if (result->status == QEV_ERR_NO_TIME) {
            uint64_t first = 0, last = 0, missing = 0;
            qev_timestamps_missing(store, range.from, range.to, &first, &last, &missing);
            return fail(error, "every", missing_text(first, last, missing));
        }
        // The total is the sum over the buckets kept, so a series cut short by the limit still
        // agrees with its count.
        for (const SeriesBucket &b : result->buckets) result->count += b.count;
    } else {
        // The range is fixed above, so the buckets it needs are known; the
        // sum of the buckets is the count.
        std::vector<int64_t> counts(buckets, 0);
        uint64_t got = 0;
        result->status = qev_query_series(store, query.get(), filter.every, counts.data(), counts.size(), &got);
        // Runs over the whole vector; buckets the library did not write still hold the zero they
        // were created with and add nothing.
        for (const int64_t c : counts) result->count += c;
        result->buckets =
            series_buckets(range.from, range.to, filter.every, counts, result->status == QEV_ERR_LIMIT, filter.limit);
    }
    result->elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    return true;
}

}  // namespace qevcli
