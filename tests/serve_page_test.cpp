// qev serve's page in a real browser: Debian's Chromium, headless, driven by
// playwright-core from Node (tests/page/drive_page.cjs) over a store that
// qev serve keeps from anvil.  The total and every bar the page draws, typed
// into its form, loaded from its shareable link and after the node's head
// moves on, are compared with qev count and with the node's own logs binned
// by hand; a bad topic must show the server's own refusal beside its field;
// the page must log no error and load nothing from another origin.
//
// It needs, besides QEV_ANVIL: node (QEV_NODE, else the PATH), Chromium
// (QEV_CHROMIUM, else /usr/bin/chromium) and playwright-core installed
// under QEV_BROWSER_MODULES (else .ci/browser/node_modules, where .ci/run
// installs it); without one of them it skips, naming what is missing.
// QEV_PAGE_SCREENSHOT names a PNG to write of the page (the README's).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include "anvil.hpp"
#include "serve_process.hpp"

namespace qevtest {
namespace {

namespace bj = boost::json;

bool executable(const std::string &path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

std::string env_or(const char *name, const std::string &otherwise) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : otherwise;
}

// `program` found on the PATH, or empty.
std::string on_path(const std::string &program) {
    std::stringstream dirs(env_or("PATH", "/usr/bin:/bin"));
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (executable(dir + "/" + program)) return dir + "/" + program;
    }
    return "";
}

struct Browser {
    std::string node, chromium, modules;
    std::string missing;  // why the test cannot run, or empty
};

Browser find_browser() {
    Browser b;
    b.node = env_or("QEV_NODE", on_path("node"));
    b.chromium = env_or("QEV_CHROMIUM", "/usr/bin/chromium");
    b.modules = env_or("QEV_BROWSER_MODULES", QEV_BROWSER_MODULES);
    struct stat st;
    if (!executable(b.node))
        b.missing = "no node on the PATH (or QEV_NODE): the page's test drives the browser from Node";
    else if (!executable(b.chromium))
        b.missing = b.chromium + " is not an executable: install Debian's chromium or set QEV_CHROMIUM";
    else if (::stat((b.modules + "/playwright-core/package.json").c_str(), &st) != 0)
        b.missing = "no playwright-core under " + b.modules +
                    ": npm install playwright-core there (as .ci/run does) or set QEV_BROWSER_MODULES";
    return b;
}

const std::string kApproval = "0x8c5be1e5ebec7d5bd14f71427d41b9f3ffd0fd9ca79d3c5c4daf6aa0c84bbbc8";

std::string topic(uint64_t v) { return "0x" + word_hex(v); }

uint64_t num(const bj::value &v) { return v.is_number() ? v.to_number<uint64_t>() : UINT64_MAX; }

// "1,234" as the page prints it.
uint64_t shown_number(const bj::value &v) {
    std::string digits;
    for (char c : std::string(v.as_string())) {
        if (c != ',') digits.push_back(c);
    }
    return digits.empty() ? UINT64_MAX : std::strtoull(digits.c_str(), nullptr, 10);
}

struct Bucket {
    uint64_t first, last, count;
    bool operator==(const Bucket &o) const { return first == o.first && last == o.last && count == o.count; }
};
std::ostream &operator<<(std::ostream &os, const Bucket &b) {
    return os << "{" << b.first << ".." << b.last << ": " << b.count << "}";
}

// The node's logs of `address` with topic0 among `topic0s` in buckets of
// `every` blocks from `from` to `to`.
std::vector<Bucket> brute_series(Anvil &anvil, const std::string &address, const std::set<std::string> &topic0s,
                                 uint64_t from, uint64_t to, uint64_t every) {
    std::vector<Bucket> out;
    for (uint64_t first = from; first <= to; first += every) out.push_back({first, std::min(to, first + every - 1), 0});
    for (const Anvil::Log &l : anvil.logs(0, to)) {
        if (l.block < from || l.address != address || l.topics.empty() || topic0s.count(l.topics[0]) == 0) continue;
        out[(l.block - from) / every].count++;
    }
    return out;
}

// qev count's buckets: --every N --json, an array of {first, last, count}.
std::vector<Bucket> qev_series(const std::vector<std::string> &args) {
    const Result r = run_qev(args);
    std::vector<Bucket> out;
    bj::error_code ec;
    const bj::value v = bj::parse(r.out, ec);
    if (ec || !v.is_array()) {
        ADD_FAILURE() << "qev count: " << r.status << " " << r.out << r.err;
        return out;
    }
    for (const bj::value &b : v.as_array()) out.push_back({num(b.at("first")), num(b.at("last")), num(b.at("count"))});
    return out;
}

// "2027-01-04T00:00:00Z" in seconds since the epoch.
int64_t utc_seconds(const std::string &text) {
    struct tm tm {};
    if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return -1;
    return static_cast<int64_t>(timegm(&tm));
}

// The buckets the page drew: its chart's data, [x, counts], x the first
// block of each bucket of blocks and the start of each bucket of time, with
// the blocks of each from the answer it drew them from.
std::vector<Bucket> chart_series(const bj::value &shown) {
    std::vector<Bucket> out;
    const bj::array &data = shown.at("chart").as_array();
    const bj::array &buckets = shown.at("result").at("buckets").as_array();
    EXPECT_EQ(data.size(), 2u);
    const bj::array &xs = data.at(0).as_array(), &ys = data.at(1).as_array();
    EXPECT_EQ(xs.size(), ys.size());
    EXPECT_EQ(xs.size(), buckets.size());
    for (size_t i = 0; i < std::min({xs.size(), ys.size(), buckets.size()}); i++) {
        const bj::object &b = buckets[i].as_object();
        if (const bj::value *start = b.if_contains("start"))
            EXPECT_EQ(xs[i].to_number<int64_t>(), utc_seconds(std::string(start->as_string()))) << i;
        else
            EXPECT_EQ(num(xs[i]), num(b.at("first"))) << i;
        out.push_back({num(b.at("first")), num(b.at("last")), num(ys[i])});
    }
    return out;
}

// The bucket table under the chart, as printed.
std::vector<Bucket> table_series(const bj::value &shown) {
    std::vector<Bucket> out;
    // first, last, count: the last three columns (buckets of time open
    // with their start).
    for (const bj::value &row : shown.at("table").as_array()) {
        const bj::array &cells = row.as_array();
        if (cells.size() < 3) {
            ADD_FAILURE() << bj::serialize(row);
            continue;
        }
        const size_t n = cells.size();
        out.push_back({shown_number(cells.at(n - 3)), shown_number(cells.at(n - 2)), shown_number(cells.at(n - 1))});
    }
    return out;
}

uint64_t total(const std::vector<Bucket> &series) {
    uint64_t sum = 0;
    for (const Bucket &b : series) sum += b.count;
    return sum;
}

// Call data of the emitter: one log per topic list.
std::string records(const std::vector<std::vector<std::string>> &logs) {
    std::string data = "0x";
    for (const auto &topics : logs) data += emitter_record(topics);
    return data;
}

TEST(ServePage, ShowsTheCountsOfQevCountAndTheNode) {
    QEV_SKIP_WITHOUT_ANVIL();
    const Browser browser = find_browser();
    if (!browser.missing.empty()) GTEST_SKIP() << browser.missing;

    // Two contracts, Transfer and Approval and a third event among them,
    // with runs of empty blocks between.
    Anvil anvil(2);
    ASSERT_TRUE(anvil.ok()) << anvil.failure();
    const std::vector<std::string> c = anvil.emitters();
    const std::string kOther = topic(0xe001);
    Draws next(24);
    for (int tx = 0; tx < 40; tx++) {
        std::vector<std::vector<std::string>> logs;
        for (uint64_t r = 0, n = 1 + next() % 6; r < n; r++) {
            const uint64_t kind = next() % 4;
            const std::string t0 = kind < 2 ? kTransfer : kind == 2 ? kApproval : kOther;
            logs.push_back({t0, topic(1 + next() % 3)});
        }
        ASSERT_TRUE(anvil.transact(c[next() % 2], records(logs))) << anvil.error();
        if (next() % 5 == 0) {
            ASSERT_TRUE(anvil.mine(1 + next() % 6));
        }
    }
    const uint64_t height = anvil.height();

    TempDir work;
    const std::string store = work.file("store");
    Serve serve(store, anvil.url(), work.path());
    ASSERT_TRUE(serve.ok()) << serve.err();
    ASSERT_TRUE(serve.wait_indexed(height)) << serve.err();

    // The filter typed into the form, and what the node holds for it.
    const uint64_t from = 3, every = 4;
    const std::set<std::string> topic0s = {kTransfer, kApproval};
    const std::vector<std::string> filter_args = {"--address", c[0],      "--topic0", kTransfer,
                                                  "--topic0",  kApproval, "--from",   std::to_string(from)};
    const std::vector<Bucket> node_before = brute_series(anvil, c[0], topic0s, from, height, every);
    ASSERT_GT(total(node_before), 20u) << "the chain has too few logs of the filter";
    std::vector<std::string> series_args = {"count", store, "--every", std::to_string(every), "--json"};
    series_args.insert(series_args.end(), filter_args.begin(), filter_args.end());
    EXPECT_EQ(qev_series(series_args), node_before);
    const uint64_t all_logs = anvil.logs(0, height).size();

    // A bad topic, and the server's own words for it.
    const std::string bad = "0x12";
    const Http refused = serve.get("/v1/series?every=4&topic1=" + bad);
    ASSERT_EQ(refused.status, 400) << refused.body;
    const std::string refusal = bj::parse(refused.body).at("error").as_string().c_str();

    // The transaction the driver sends while the page is open: three more
    // Transfers of the first contract.
    bj::object tx{{"from", anvil.from()},
                  {"to", c[0]},
                  {"gas", "0x989680"},
                  {"data", records({{kTransfer}, {kTransfer, topic(2)}, {kTransfer, topic(3)}})}};
    bj::object args{
        {"url", serve.url()},
        {"node", anvil.url()},
        {"chromium", browser.chromium},
        {"modules", browser.modules},
        {"filter", bj::object{{"addresses", bj::array{bj::value(c[0])}},
                              {"topic0", bj::array{bj::value(kTransfer), bj::value(kApproval)}},
                              {"from", from},
                              {"every", every}}},
        {"tx", tx},
        {"badTopic", bad},
        {"screenshot", env_or("QEV_PAGE_SCREENSHOT", "")},
    };
    Background driver(browser.node, {QEV_PAGE_DRIVER, bj::serialize(args)}, work.file("driver.out"),
                      work.file("driver.err"));
    ASSERT_EQ(driver.wait(std::chrono::seconds(90)), 0) << read_file(work.file("driver.err"));
    bj::error_code ec;
    const bj::value report = bj::parse(read_file(work.file("driver.out")), ec);
    ASSERT_FALSE(ec) << read_file(work.file("driver.out")) << read_file(work.file("driver.err"));

    {
        SCOPED_TRACE("the page as loaded, with no filter: every log");
        const bj::value &first = report.at("first");
        EXPECT_EQ(shown_number(first.at("total")), all_logs);
        EXPECT_EQ(total(chart_series(first)), all_logs);
        EXPECT_EQ(shown_number(first.at("state").at("indexed")), height);
        EXPECT_EQ(std::string(first.at("state").at("health").as_string()), "ok");
        EXPECT_EQ(std::string(first.at("state").at("following").as_string()).rfind("yes", 0), 0u);
    }
    for (const char *step : {"typed", "shared"}) {
        SCOPED_TRACE(std::string("the filter ") +
                     (step == std::string("typed") ? "typed into the form" : "from its link"));
        const bj::value &shown = report.at(step);
        EXPECT_EQ(chart_series(shown), node_before);
        EXPECT_EQ(table_series(shown), node_before);
        EXPECT_EQ(shown_number(shown.at("total")), total(node_before));
        EXPECT_EQ(num(shown.at("result").at("count")), total(node_before));
        const bj::value &form = shown.at("form");
        EXPECT_EQ(std::string(form.at("address").as_string()), c[0]);
        EXPECT_EQ(std::string(form.at("topic0").as_string()), kTransfer + "\n" + kApproval);
        EXPECT_EQ(std::string(form.at("from").as_string()), std::to_string(from));
        EXPECT_EQ(std::string(form.at("every").as_string()), std::to_string(every));
    }
    EXPECT_EQ(report.at("typed").at("href"), report.at("typed").at("share"))
        << "the page's own address holds its filter";

    const uint64_t later = num(report.at("height"));
    ASSERT_GT(later, height);
    ASSERT_TRUE(serve.wait_indexed(later)) << serve.err();
    {
        SCOPED_TRACE("after the node's head moved on");
        const std::vector<Bucket> node_after = brute_series(anvil, c[0], topic0s, from, later, every);
        EXPECT_EQ(total(node_after), total(node_before) + 3);
        const bj::value &shown = report.at("followed");
        EXPECT_EQ(chart_series(shown), node_after);
        EXPECT_EQ(qev_series(series_args), node_after);
        EXPECT_EQ(shown_number(shown.at("total")), total(node_after));
        std::vector<std::string> count_args = {"count", store, "--json"};
        count_args.insert(count_args.end(), filter_args.begin(), filter_args.end());
        const Result counted = run_qev(count_args);
        EXPECT_EQ(num(bj::parse(counted.out).at("count")), total(node_after)) << counted.out << counted.err;
        EXPECT_EQ(shown_number(shown.at("state").at("indexed")), later);
    }
    {
        // Whatever the server says of buckets of a day, the page shows it:
        // the buckets, or the refusal beside the bucket field.
        SCOPED_TRACE("buckets of a day");
        const Http daily = serve.get("/v1/series?address=" + c[0] + "&topic0=" + kTransfer + "&topic0=" + kApproval +
                                     "&from=" + std::to_string(from) + "&every=1d");
        const bj::value &shown = report.at("daily");
        EXPECT_NE(std::string(shown.at("href").as_string()).find("every=1d"), std::string::npos);
        const bj::value answer = bj::parse(daily.body);
        std::printf("buckets of a day: HTTP %ld %s", daily.status, daily.body.substr(0, 300).c_str());
        if (daily.status == 400) {
            EXPECT_EQ(std::string(shown.at("error").as_string()), std::string(answer.at("error").as_string()));
            EXPECT_EQ(std::string(answer.at("field").as_string()), "every");
        } else {
            ASSERT_EQ(daily.status, 200) << daily.body;
            EXPECT_EQ(std::string(shown.at("error").as_string()), "");
            std::vector<Bucket> served;
            for (const bj::value &b : answer.at("buckets").as_array())
                served.push_back({num(b.at("first")), num(b.at("last")), num(b.at("count"))});
            EXPECT_EQ(chart_series(shown), served);
            EXPECT_EQ(table_series(shown), served);
            EXPECT_EQ(total(served), total(brute_series(anvil, c[0], topic0s, from, later, every)));
        }
    }
    {
        SCOPED_TRACE("a bad topic");
        const bj::value &b = report.at("bad");
        EXPECT_EQ(std::string(b.at("topic1").as_string()), refusal);
        EXPECT_NE(refusal.find("is not a topic"), std::string::npos) << refusal;
        EXPECT_TRUE(b.at("others").as_array().empty()) << bj::serialize(b);
        EXPECT_TRUE(b.at("invalid").as_bool());
    }

    // The browser's own line for a count refused above ("Failed to load
    // resource: ... 400") is the one error allowed: it is the server's 400,
    // shown beside its field.
    for (const bj::value &m : report.at("console").as_array()) {
        const std::string type(m.at("type").as_string()), text(m.at("text").as_string()), url(m.at("url").as_string());
        const bool refused_count =
            url.find("/v1/series?") != std::string::npos &&
            (url.find("topic1=" + bad) != std::string::npos || url.find("every=1d") != std::string::npos) &&
            text.find("status of 400") != std::string::npos;
        EXPECT_TRUE((type != "error" && type != "warning") || refused_count)
            << type << ": " << text << " (" << url << ")";
    }
    EXPECT_TRUE(report.at("pageErrors").as_array().empty()) << bj::serialize(report.at("pageErrors"));
    EXPECT_TRUE(report.at("failed").as_array().empty()) << bj::serialize(report.at("failed"));
    EXPECT_TRUE(report.at("foreign").as_array().empty()) << bj::serialize(report.at("foreign"));
    for (const bj::value &url : report.at("requests").as_array())
        EXPECT_EQ(std::string(url.as_string()).rfind(serve.url() + "/", 0), 0u) << url;
}

}  // namespace
}  // namespace qevtest
