#include "webshell/assets.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "built_in_pages.h"
#include "shell_config.h"
#include "test_support.h"

namespace korvane {
namespace {

using webshell::BuiltInPage;

// Builds the table on first use and keeps it for the whole run, so every test searches the same
// vector and the pointers find_built_in_page returns stay valid between calls.
const std::vector<BuiltInPage>& pages() {
  static const std::vector<BuiltInPage> table = built_in_pages();
  return table;
}

// A page as the build embeds it for this platform: its blocks for other platforms left out,
// the markers of its own removed.
std::string for_this_platform(std::string text) {
#ifdef _WIN32
  // The marker that opens a block kept on this platform; a block opened by any other "<!--@"
  // marker is dropped.
  const std::string own = "<!--@windows-->";
#else
  const std::string own = "<!--@linux-->";
#endif
  const std::string end = "<!--@end-->";
  std::string out;
  std::size_t at = 0;
  // Each pass copies the text up to the next marker, then jumps past the matching end marker.
  // Example on Linux: "a<!--@linux-->b<!--@end-->c" gives "abc", while on Windows it gives "ac".
  // Every marker in the page sources is expected to close with "-->" and to be followed by an end
  // marker.
  for (std::size_t start; (start = text.find("<!--@", at)) != std::string::npos;) {
    out += text.substr(at, start - at);
    // Adding 3 skips "-->", so open_end is the first byte of the block's content.
    std::size_t open_end = text.find("-->", start) + 3;
    std::size_t close = text.find(end, open_end);
    // Only the first own.size() bytes at start are compared, which is exactly the length of this
    // platform's marker.
    if (text.compare(start, own.size(), own) == 0) {
      out += text.substr(open_end, close - open_end);
    }
    // Resumes after the end marker whether or not the block was kept, so the markers never reach
    // the output.
    at = close + end.size();
  }
  return out + text.substr(at);
}

// Returns the first Content-Security-Policy value, or an empty string when the header is missing,
// so a missing header fails the comparison instead of stopping the test.
std::string policy_header(const webshell::AssetResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (name == "Content-Security-Policy") {
      return value;
    }
  }
  return {};
}

// Checks the build step that embeds the frontend: exactly four pages, each found under its
// absolute path, each decompressing to its source file as resolved for this platform.
TEST(BuiltInPages, HoldEveryFrontendPageByteForByte) {
  ASSERT_EQ(pages().size(), 4u);
  for (const auto& [key, file] : {std::pair{"/index.html", "index.html"},
                                  std::pair{"/page-stopped.html", "page-stopped.html"},
                                  std::pair{"/service-stopped.html", "service-stopped.html"},
                                  std::pair{"/startup-error.html", "startup-error.html"}}) {
    const BuiltInPage* page = webshell::find_built_in_page(pages(), key);
    ASSERT_NE(page, nullptr) << key;
    EXPECT_EQ(page->path, key);
    auto text = webshell::decompress_brotli(page->compressed);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, for_this_platform(
                         testing::read_file(std::filesystem::path(KORVANE_FRONTEND_DIR) / file)));
  }
}

// An exact path, or the same path without ".html", finds its page, and "/" or "" finds the index.
// Any other spelling (relative, wrong extension, other case, trailing slash, nested directory,
// doubled extension) also gets the index page, which serves as the placeholder.
TEST(BuiltInPages, AreFoundByPathWithOrWithoutHtmlAndEverythingElseIsThePlaceholder) {
  struct Case {
    std::string_view path;
    std::string_view page;
  };
  static constexpr Case kCases[] = {
      {"/startup-error.html", "/startup-error.html"},
      {"/startup-error", "/startup-error.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"startup-error.html", "/index.html"},  // not absolute
      {"/startup-error.htm", "/index.html"},
      {"/Startup-Error.html", "/index.html"},
      {"/startup-error.html/", "/index.html"},
      {"/docs/startup-error.html", "/index.html"},
      {"/startup-error.html.html", "/index.html"},
  };
  for (const auto& c : kCases) {
    const BuiltInPage* page = webshell::find_built_in_page(pages(), c.path);
    ASSERT_NE(page, nullptr) << c.path;
    EXPECT_EQ(page->path, c.page) << c.path;
  }
}

// Without the index page in the table there is no fallback, so lookup gives nullptr and serving
// gives an error that names the path.
TEST(BuiltInPages, ATableWithoutPlaceholderAnswersUnknownPathsWithAnError) {
  // A one-entry table copied from the real startup-error page; the dereference relies on the
  // lookup succeeding, which the table tests above check.
  std::vector<BuiltInPage> only_problem{*webshell::find_built_in_page(pages(), "/startup-error")};
  EXPECT_EQ(webshell::find_built_in_page(only_problem, "/missing"), nullptr);
  auto response = webshell::serve_built_in(only_problem, "default-src 'self'", "/missing");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "no built-in page answers /missing");
}

// Serves the same page 1000 times. Every body must have its nonce placeholder replaced, every
// nonce must also appear in that response's policy, and all 1000 must differ.
TEST(Serving, EachResponseHasItsOwnNonceInBothThePageAndThePolicy) {
  std::set<std::string> nonces;
  for (int i = 0; i < 1000; ++i) {
    auto response =
        webshell::serve_built_in(pages(), config::kContentSecurityPolicy, "/startup-error.html");
    ASSERT_TRUE(response) << response.error().message;
    ASSERT_EQ(response->body.find(webshell::kStyleNoncePlaceholder), std::string::npos);

    std::smatch found;
    ASSERT_TRUE(std::regex_search(response->body, found, std::regex("<style nonce=\"([^\"]*)\">")));
    std::string nonce = found[1];
    // 144 random bits in base64.
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[A-Za-z0-9+/]{24}"))) << nonce;
    // The whole header text is compared with this response's nonce inside, so a change to the
    // configured policy needs this expectation changed too.
    EXPECT_EQ(policy_header(*response),
              "default-src 'self'; script-src 'none'; style-src 'self' 'unsafe-inline' 'nonce-" +
                  nonce +
                  "'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; "
                  "frame-ancestors 'none'");
    nonces.insert(nonce);
  }
  // The set only grows for distinct nonces, so 1000 entries means no response repeated one.
  EXPECT_EQ(nonces.size(), 1000u);
}

// "/nowhere" is included to show that the placeholder is served like any page: status 200, HTML
// type and the single policy header, not an error.
TEST(Serving, AnswersHtmlUnderThePolicyForEveryPage) {
  for (std::string_view path : {"/index.html", "/startup-error", "/nowhere"}) {
    auto response = webshell::serve_built_in(pages(), config::kContentSecurityPolicy, path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->mime_type, "text/html; charset=utf-8");
    // The policy is the only header a built-in response carries.
    ASSERT_EQ(response->headers.size(), 1u);
    EXPECT_NE(policy_header(*response).find("script-src 'none';"), std::string::npos);
  }
  // The unknown path is recognised as the placeholder by a text it contains.
  auto placeholder = webshell::serve_built_in(pages(), config::kContentSecurityPolicy, "/nowhere");
  EXPECT_NE(placeholder->body.find("Korvane shell placeholder"), std::string::npos);
}

// The reason holds markup, quotes, an ampersand and the name of the query placeholder itself.
// built_in_path encodes it, and the body must show it HTML-escaped inside the code element, with
// no live script tag. A value that spells a placeholder shows as written and is not substituted
// again.
TEST(Serving, ShowsTheQueryValuesOfTheAddressEscapedAndNothingForMissingOnes) {
  std::string path = webshell::built_in_path(
      "/page-stopped.html",
      {{"reason", "<script>alert('x')</script> & \"__WEBSHELL_QUERY_reason__\""}});
  // Takes only what follows '?', since serve_built_in receives the path and the query separately.
  auto query = path.substr(path.find('?') + 1);
  auto response = webshell::serve_built_in(pages(), config::kContentSecurityPolicy,
                                           "/page-stopped.html", query);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_NE(response->body.find("<code>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; "
                                "&quot;__WEBSHELL_QUERY_reason__&quot;</code>"),
            std::string::npos)
      << response->body;
  EXPECT_EQ(response->body.find("<script>"), std::string::npos);

  // An empty query, a different key, a malformed percent escape and a key without a value all
  // leave the reason empty. The code element is then empty and no placeholder start marker is left
  // in the body.
  for (std::string_view other : {"", "topic=x", "%zz", "reason"}) {
    auto empty =
        webshell::serve_built_in(pages(), config::kContentSecurityPolicy, "/page-stopped", other);
    ASSERT_TRUE(empty) << other;
    EXPECT_NE(empty->body.find("<code></code>"), std::string::npos) << other;
    EXPECT_EQ(empty->body.find(webshell::kQueryPlaceholderStart), std::string::npos) << other;
  }
}

// Only a path starting with "/do/" and followed by a name is an action. "/do/", "/do", other paths
// and the relative "do/reload" all give nullopt.
TEST(Serving, ActionAddressesNameTheirActionAndNothingElseDoes) {
  struct Case {
    std::string_view path;
    std::optional<std::string> action;
  };
  const Case cases[] = {
      {"/do/reload", "reload"},    {"/do/restart-service", "restart-service"},
      {"/do/", std::nullopt},      {"/do", std::nullopt},
      {"/reload", std::nullopt},   {"/page-stopped.html", std::nullopt},
      {"do/reload", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webshell::built_in_action(c.path), c.action) << c.path;
  }
  // With no query values the path comes back unchanged. With values, a space becomes '+', '&'
  // becomes %26, and the pairs are joined with '&' in the order given.
  EXPECT_EQ(webshell::built_in_path("/page-stopped.html", {}), "/page-stopped.html");
  EXPECT_EQ(webshell::built_in_path("/page-stopped.html", {{"reason", "a b&c"}, {"n", "1"}}),
            "/page-stopped.html?reason=a+b%26c&n=1");
}

// The nonce is appended to an existing style-src, matched whatever its letter case, and it
// replaces a lone 'none'. Without style-src, a new directive copies default-src's sources and adds
// the nonce. Without either directive the policy is left unchanged. Empty directives and stray
// spaces are dropped, and style-src-elem is skipped so that only style-src gets the nonce.
TEST(Serving, AdmitsTheNonceWhereverThePolicyGovernsStyles) {
  struct Case {
    std::string_view policy;
    std::string_view expected;
  };
  static constexpr Case kCases[] = {
      {"style-src 'self'", "style-src 'self' 'nonce-N'"},
      {"STYLE-SRC 'self'", "STYLE-SRC 'self' 'nonce-N'"},
      {"style-src 'none'; img-src 'self'", "style-src 'nonce-N'; img-src 'self'"},
      // Falling back to default-src would widen scripts too: styles get their own directive.
      {"default-src 'self'; script-src 'none'",
       "default-src 'self'; script-src 'none'; style-src 'self' 'nonce-N'"},
      {"default-src 'none'", "default-src 'none'; style-src 'nonce-N'"},
      {"img-src data:", "img-src data:"},
      {" ;style-src 'self' ;; ", "style-src 'self' 'nonce-N'"},
      {"style-src-elem 'self'; style-src 'self'",
       "style-src-elem 'self'; style-src 'self' 'nonce-N'"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(webshell::policy_with_style_nonce(c.policy, "N"), c.expected) << c.policy;
  }
}

// Half of a real page's data is reported as ending early. A few arbitrary bytes that the decoder
// rejects are reported as damaged, followed by the decoder's own detail. A table holding such a
// page makes serving fail with the page's path.
TEST(Serving, DamagedPagesAreRefusedWithAReason) {
  const BuiltInPage* real = webshell::find_built_in_page(pages(), "/startup-error.html");
  std::vector<std::uint8_t> truncated(real->compressed.begin(),
                                      real->compressed.begin() + real->compressed.size() / 2);
  std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x12};

  EXPECT_EQ(webshell::decompress_brotli(truncated).error().message, "Brotli data ends early");
  EXPECT_TRUE(
      webshell::decompress_brotli(garbage).error().message.starts_with("Brotli data is damaged: "));
  // Requesting "/" resolves to this single index entry, so the failure comes from decompression
  // rather than lookup.
  std::vector<BuiltInPage> damaged{{"/index.html", garbage}};
  EXPECT_EQ(webshell::serve_built_in(damaged, "", "/").error().message,
            "the built-in page /index.html could not be decompressed");
}

TEST(Serving, BuiltInAddressesComeBackAsBuiltInPages) {
  EXPECT_EQ(webshell::window_url_of("shell://localhost/page-stopped.html?reason=x").kind,
            webshell::WindowUrl::Kind::kBuiltIn);
  EXPECT_EQ(webshell::window_url_of("shell://localhost/page-stopped.html?reason=x").value,
            "/page-stopped.html?reason=x");
  EXPECT_EQ(webshell::window_url_of("http://127.0.0.1:1/").kind,
            webshell::WindowUrl::Kind::kExternal);
}

}  // namespace
}  // namespace korvane
