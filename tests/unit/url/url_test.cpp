// Origin decisions the product depends on, joining, components, errors and form encoding.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "norvel/url/url.hpp"

namespace {

using norvel::url::parse;

// Parsed once on first use as a function-local static. The dereference assumes this URL always
// parses.
const norvel::url::url& dashboard() {
  static const norvel::url::url d = *parse("https://dashboard.norvel.app/orders?tab=2");
  return d;
}

// Each reference is resolved against the dashboard page; `same` says whether the result must be
// of the dashboard's origin. Anything that lands on another host must fail the origin check.
struct origin_case {
  // Passed unchanged to join, with the dashboard page as the base.
  const char* reference;
  const char* href;  // nullptr: the reference must not parse
  // The expected result of same_origin against the dashboard's origin. It is not checked when href
  // is null.
  bool same;
};

// Special-scheme rules drive these cases. Backslashes act as slashes, and tabs and leading spaces
// are removed, so those forms reach another host. "https:" with the base's scheme is a relative
// path, but "http:" starts a new authority. Text before "@" becomes credentials. %2e decodes to a
// dot. A trailing dot makes a different host. The explicit default port 443 is dropped, while 8443
// differs. A blob URL takes its inner URL's origin.
const origin_case origin_cases[] = {
    {"/settings", "https://dashboard.norvel.app/settings", true},
    {"settings?x=1#top", "https://dashboard.norvel.app/settings?x=1#top", true},
    {"../../../../etc/passwd", "https://dashboard.norvel.app/etc/passwd", true},
    {"?tab=3", "https://dashboard.norvel.app/orders?tab=3", true},
    {"#unread", "https://dashboard.norvel.app/orders?tab=2#unread", true},
    {"HTTPS://DASHBOARD.norvel.APP:443/x", "https://dashboard.norvel.app/x", true},
    {"https://dashboard.norvel.app./x", "https://dashboard.norvel.app./x", false},
    {"//evil.test/x", "https://evil.test/x", false},
    {"/\\evil.test/x", "https://evil.test/x", false},
    {"\\\\evil.test/x", "https://evil.test/x", false},
    {"\\/evil.test/x", "https://evil.test/x", false},
    {"/\t/evil.test/x", "https://evil.test/x", false},
    {" //evil.test/x", "https://evil.test/x", false},
    {"https:evil.test/x", "https://dashboard.norvel.app/evil.test/x", true},
    {"https:/evil.test/x", "https://dashboard.norvel.app/evil.test/x", true},
    {"http:/evil.test/x", "http://evil.test/x", false},
    {"https:\\\\evil.test", "https://evil.test/", false},
    {"https://dashboard.norvel.app@evil.test/", "https://dashboard.norvel.app@evil.test/", false},
    {"https://dashboard.norvel.app%2eevil.test/", "https://dashboard.norvel.app.evil.test/", false},
    {"https://dashboard.norvel.app:8443/", "https://dashboard.norvel.app:8443/", false},
    {"http://dashboard.norvel.app/", "http://dashboard.norvel.app/", false},
    {"wss://dashboard.norvel.app/", "wss://dashboard.norvel.app/", false},
    {"https://dashboard.norvel.app\\@evil.test/", "https://dashboard.norvel.app/@evil.test/", true},
    {"https://evil.test#@dashboard.norvel.app/", "https://evil.test/#@dashboard.norvel.app/", false},
    {"https://evil.test?@dashboard.norvel.app/", "https://evil.test/?@dashboard.norvel.app/", false},
    {"https://ＤＡＳＨＢＯＡＲＤ.norvel.app/", "https://dashboard.norvel.app/", true},
    {"javascript:alert(1)", "javascript:alert(1)", false},
    {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>", false},
    {"blob:https://dashboard.norvel.app/uuid", "blob:https://dashboard.norvel.app/uuid", true},
    {"blob:null/uuid", "blob:null/uuid", false},
    {"file:///home/user/x.html", "file:///home/user/x.html", false},
    {"mailto:support@norvel.app", "mailto:support@norvel.app", false},
    {"https://exa mple.test/", nullptr, false},
    {"https://evil.test:99999/", nullptr, false},
    {"https://[::1/", nullptr, false},
    {"https://%00evil.test/", nullptr, false},
    {"https://@/", nullptr, false},
};

// An ASSERT failure inside the loop ends the whole test at that case. SCOPED_TRACE names the
// reference that failed.
TEST(url_origin_decisions, references_resolved_against_the_dashboard) {
  const auto dashboard_origin = dashboard().origin();
  for (const auto& c : origin_cases) {
    SCOPED_TRACE(c.reference);
    // The reference is resolved against the page, as a link on it would be.
    auto joined = norvel::url::join(dashboard(), c.reference);
    if (c.href == nullptr) {
      EXPECT_FALSE(joined);
      continue;
    }
    ASSERT_TRUE(joined) << norvel::url::to_string(joined.error());
    EXPECT_EQ(joined->href(), c.href);
    EXPECT_EQ(norvel::url::same_origin(joined->origin(), dashboard_origin), c.same);
  }
}

// 41234 is not http's default port, so the origin keeps it. "0x7f.1" (127, then 1 filling the last
// three bytes) and 2130706433 (0x7F000001) both normalize to 127.0.0.1. localhost differs because
// origins compare host strings, not what they resolve to.
TEST(url_origin_decisions, loopback_pages_origin_keeps_its_port) {
  auto pages = parse("http://127.0.0.1:41234/splash.html");
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->origin().serialize(), "http://127.0.0.1:41234");
  for (const char* same : {"http://127.0.0.1:41234/offline.html", "http://0x7f.1:41234/", "http://2130706433:41234/"}) {
    auto other = parse(same);
    ASSERT_TRUE(other) << same;
    EXPECT_TRUE(norvel::url::same_origin(other->origin(), pages->origin())) << same;
  }
  for (const char* foreign : {"http://127.0.0.1:41235/", "http://localhost:41234/", "https://127.0.0.1:41234/"}) {
    auto other = parse(foreign);
    ASSERT_TRUE(other) << foreign;
    EXPECT_FALSE(norvel::url::same_origin(other->origin(), pages->origin())) << foreign;
  }
}

// An opaque origin serializes as "null" and is never the same origin, even as itself. A tuple made
// with https's default port 443 stores no port. The IPv6 host [0:0::1] is serialized in compressed
// form as [::1].
TEST(url_origin, opaque_origin_equals_nothing_not_even_itself) {
  auto data = parse("data:text/plain,x");
  ASSERT_TRUE(data);
  auto o = data->origin();
  EXPECT_TRUE(o.is_opaque());
  EXPECT_EQ(o.serialize(), "null");
  EXPECT_FALSE(norvel::url::same_origin(o, o));
  auto tuple = norvel::url::origin::make_tuple("https", "example.test", 443);
  EXPECT_FALSE(tuple.port().has_value());  // the default port is dropped
  EXPECT_TRUE(norvel::url::same_origin(tuple, tuple));
  EXPECT_FALSE(norvel::url::same_origin(tuple, o));
  EXPECT_EQ(parse("https://[0:0::1]:8443/")->origin().serialize(), "https://[::1]:8443");
}

// Domains go through UTS #46 with the URL Standard's options (nontransitional, no hyphen rules,
// no DNS length check); ASCII labels are only lowercased.
TEST(url_hosts, idna_domain_to_ascii) {
  // A nullptr expectation means parsing must fail. %E2%98%83 is percent-decoded before IDNA, so it
  // gives the same result as the literal snowman. "XN--" is only lowercased. The ASCII label
  // "ab--c" is kept. 0177 is octal for 127, and one trailing dot is allowed. 4294967295 is 2^32 -
  // 1, the largest value, and one more overflows. Five parts fail, and "09" fails as a bad octal
  // number. "x09" is not numeric, so that host stays a domain.
  const std::pair<const char*, const char*> cases[] = {
      {"https://B\u00FCcher.de/", "https://xn--bcher-kva.de/"},
      {"https://fa\u00DF.de/", "https://xn--fa-hia.de/"},                 // nontransitional: \u00DF kept
      {"https://\u2603.test/", "https://xn--n3h.test/"},                  // allowed by UTS #46
      {"https://%E2%98%83.test/", "https://xn--n3h.test/"},
      {"https://\uFF45\uFF58.com/", "https://ex.com/"},                  // fullwidth letters map to ASCII
      {"https://a\u3002b/", "https://a.b/"},                              // ideographic full stop
      {"https://ab--\u00FC.test/", "https://xn--ab---3ra.test/"},         // "--" in positions 3-4
      {"https://-\u00FC-.test/", "https://xn-----xka.test/"},             // leading and trailing hyphen
      {"https://XN--BCHER-KVA.de/", "https://xn--bcher-kva.de/"},
      {"https://ab--c.test/", "https://ab--c.test/"},
      {"https://\u0301x.test/", nullptr},                                 // leading combining mark
      {"https://\u0301-.test/", nullptr},
      {"https://\u05B0-.test/", nullptr},
      {"https://a\u00ADb.test/", "https://ab.test/"},                     // soft hyphen is ignored
      {"https://\u00AD/", nullptr},                                       // maps to the empty string
      {"https://ex%41mple.test/", "https://example.test/"},
      {"https://ex%25ample.test/", nullptr},                                // "%" is a forbidden domain code point
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://0177.0.0.1./", "https://127.0.0.1/"},
      {"https://4294967295/", "https://255.255.255.255/"},
      {"https://4294967296/", nullptr},
      {"https://1.2.3.4.5/", nullptr},
      {"https://1.2.3.09/", nullptr},
      {"https://1.2.3.x09/", "https://1.2.3.x09/"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto u = parse(input);
    if (expected == nullptr) {
      EXPECT_FALSE(u) << u->href();
    } else {
      ASSERT_TRUE(u) << norvel::url::to_string(u.error());
      EXPECT_EQ(u->href(), expected);
    }
  }
}

// A URL without "?" has no query, while a bare "?" has an empty one. search() is "" for both, but
// href keeps the "?". "?#" gives both an empty query and an empty fragment.
TEST(url_components, query_null_differs_from_empty_query) {
  auto none = parse("https://example.test/a");
  auto empty = parse("https://example.test/a?");
  auto frag = parse("https://example.test/a?#");
  ASSERT_TRUE(none && empty && frag);
  EXPECT_FALSE(none->query().has_value());
  ASSERT_TRUE(empty->query().has_value());
  EXPECT_EQ(*empty->query(), "");
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->href(), "https://example.test/a?");
  ASSERT_TRUE(frag->fragment().has_value());
  EXPECT_EQ(*frag->fragment(), "");
  EXPECT_FALSE(none->fragment().has_value());
}

// The last "@" ends the credentials, so the earlier "@" is part of the password and is encoded as
// %40, while %20 stays as written. The IPv6 address has two zero runs of equal length; the first
// one is compressed, and the hex is lowercased.
TEST(url_components, credentials_port_and_ipv6) {
  auto u = parse("http://us%20er:p@ss@[2001:DB8:0:0:1:0:0:1]:8080/p?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username(), "us%20er");
  EXPECT_EQ(u->password(), "p%40ss");
  EXPECT_TRUE(u->has_credentials());
  EXPECT_EQ(u->host(), "[2001:db8::1:0:0:1]");
  EXPECT_EQ(u->port(), std::optional<std::uint16_t>(8080));
  EXPECT_EQ(u->host_port(), "[2001:db8::1:0:0:1]:8080");
  EXPECT_EQ(u->pathname(), "/p");
  EXPECT_EQ(*u->query(), "q");
  EXPECT_EQ(*u->fragment(), "f");
  EXPECT_TRUE(u->is_special());
  EXPECT_FALSE(u->has_opaque_path());
}

// Errors are returned as values that can be compared, not thrown. A base with an opaque path
// accepts only a fragment-only reference. A default-constructed url has no scheme, so joining
// against it reports missing_scheme, and its origin is opaque.
TEST(url_errors, failures_are_values) {
  EXPECT_EQ(parse("no scheme").error(), norvel::url::parse_error::missing_scheme);
  EXPECT_EQ(parse("https://a:b/").error(), norvel::url::parse_error::invalid_port);
  EXPECT_EQ(parse("https://a b/").error(), norvel::url::parse_error::invalid_host);
  EXPECT_EQ(parse("https://u@/").error(), norvel::url::parse_error::invalid_credentials);
  auto opaque_base = parse("mailto:x@y.test");
  ASSERT_TRUE(opaque_base);
  EXPECT_FALSE(norvel::url::join(*opaque_base, "other"));
  EXPECT_EQ(norvel::url::join(*opaque_base, "#frag")->href(), "mailto:x@y.test#frag");
  EXPECT_FALSE(norvel::url::to_string(norvel::url::parse_error::invalid_host).empty());
  const norvel::url::url empty;
  EXPECT_EQ(norvel::url::join(empty, "x").error(), norvel::url::parse_error::missing_scheme);
  EXPECT_TRUE(empty.origin().is_opaque());
}

// In the path, query and fragment, bytes that are not UTF-8 decode to U+FFFD, which is
// percent-encoded as %EF%BF%BD. The path's two bad bytes give two of them, and the truncated
// sequence in the query gives one. The same bytes in a host make parsing fail.
TEST(url_parse, bytes_that_are_not_utf8_become_replacement_characters) {
  auto u = parse(std::string("https://example.test/\xFF\xC3?\xE2\x82#\x80"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pathname(), "/%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(*u->query(), "%EF%BF%BD");
  EXPECT_EQ(*u->fragment(), "%EF%BF%BD");
  EXPECT_FALSE(parse(std::string("https://ex\xFF.test/")));
}

// Space becomes "+". Only alphanumerics and "*-._" pass unchanged, so "~!'()" are encoded. An
// empty list gives "". The bytes form encodes é as its two UTF-8 bytes.
TEST(url_form, urlencoded_serializer) {
  EXPECT_EQ(norvel::url::form_urlencode({{"to", "https://example.test/orders?tab=2"}, {"lang", "en"}}),
            "to=https%3A%2F%2Fexample.test%2Forders%3Ftab%3D2&lang=en");
  EXPECT_EQ(norvel::url::form_urlencode({}), "");
  EXPECT_EQ(norvel::url::form_urlencode({{"", ""}, {"a b", "*-._~!'()"}}), "=&a+b=*-._%7E%21%27%28%29");
  EXPECT_EQ(norvel::url::form_urlencode_bytes("é&=+%\n"), "%C3%A9%26%3D%2B%25%0A");
}

// A port equal to the scheme's default is dropped only for special schemes. foo is not special, so
// ":80" stays.
TEST(url_schemes, special_schemes_and_default_ports) {
  EXPECT_TRUE(norvel::url::is_special_scheme("wss"));
  EXPECT_FALSE(norvel::url::is_special_scheme("blob"));
  EXPECT_EQ(norvel::url::default_port("ftp"), std::optional<std::uint16_t>(21));
  EXPECT_EQ(norvel::url::default_port("file"), std::nullopt);
  EXPECT_EQ(parse("ws://h:80/")->href(), "ws://h/");
  EXPECT_EQ(parse("foo://h:80/")->href(), "foo://h:80/");
}

}  // namespace
