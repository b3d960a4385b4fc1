#include "net/proxy.h"

#include <gtest/gtest.h>

#include "net/source.h"

namespace kova {
namespace {

TEST(ProxySettings, TheVariablesAreReadAsCurlReadsThem) {
  TProxy p;
  std::string error;
  ASSERT_TRUE(ParseProxy("http://us%40er:p%3Ass@proxy.lan:3128/", p, error));
  EXPECT_EQ(p.Name(), "proxy.lan:3128");
  EXPECT_EQ(p.User, "us@er");
  EXPECT_EQ(p.Password, "p:ss");
  ASSERT_TRUE(ParseProxy("10.0.0.1", p, error));
  EXPECT_EQ(p.Name(), "10.0.0.1:1080");
  ASSERT_TRUE(ParseProxy("[::1]:8080", p, error));
  EXPECT_EQ(p.Name(), "::1:8080");
  EXPECT_FALSE(ParseProxy("socks5://u:secret@proxy:1080", p, error));
  EXPECT_EQ(error, "the proxy socks5://proxy:1080 is not supported: only http:// proxies are");
  EXPECT_FALSE(ParseProxy("http://:8080", p, error));

  EXPECT_TRUE(NoProxyMatches("example.com", "cdn.EXAMPLE.com"));
  EXPECT_TRUE(NoProxyMatches("a.b, .example.com", "example.com"));
  EXPECT_FALSE(NoProxyMatches("example.com", "badexample.com"));
  EXPECT_TRUE(NoProxyMatches("192.168.1.5,::1", "[::1]"));
  EXPECT_FALSE(NoProxyMatches("192.168.1.5", "192.168.1.50"));
  EXPECT_TRUE(NoProxyMatches(" * ", "anything"));

  platform::TProxySettings settings;
  settings.Https = "http://secure:1";
  settings.All = "http://all:2";
  settings.NoProxy = "intranet";
  const TProxyRules rules(settings);
  ASSERT_TRUE(rules.For(true, "cdn.net", p, error));
  EXPECT_EQ(p.Name(), "secure:1");
  ASSERT_TRUE(rules.For(false, "cdn.net", p, error));
  EXPECT_EQ(p.Name(), "all:2");
  ASSERT_TRUE(rules.For(false, "www.intranet", p, error));
  EXPECT_FALSE(p.IsSet());
}

TEST(ProxySettings, TheSystemProxyServesWhenNoVariableIsSet) {
  platform::TProxySettings settings;
  settings.SystemProxy = "http=web:80;https=tls:443";
  settings.SystemBypass = "<local>;*.corp.example;10.*";
  const TProxyRules rules(settings);
  TProxy p;
  std::string error;
  ASSERT_TRUE(rules.For(true, "cdn.net", p, error));
  EXPECT_EQ(p.Name(), "tls:443");
  ASSERT_TRUE(rules.For(false, "cdn.net", p, error));
  EXPECT_EQ(p.Name(), "web:80");
  for (const char* direct : {"fileserver", "a.corp.example", "10.1.2.3"}) {
    ASSERT_TRUE(rules.For(false, direct, p, error));
    EXPECT_FALSE(p.IsSet()) << direct;
  }
  settings.SystemProxy = "proxy:8080";
  ASSERT_TRUE(TProxyRules(settings).For(true, "cdn.net", p, error));
  EXPECT_EQ(p.Name(), "proxy:8080");
}

TEST(MirrorOrder, TheOneThatAnsweredLeadsUntilItFailsAndFailedOnesGoLast) {
  TSource source({"a/", "b/", "c/"});
  using O = std::vector<std::size_t>;
  EXPECT_EQ(source.Order(), (O{0, 1, 2}));
  source.NoteFailed(0);
  EXPECT_EQ(source.Order(), (O{1, 2, 0}));
  source.NoteAnswered(2);
  EXPECT_EQ(source.Order(), (O{2, 1, 0}));
  source.NoteFailed(2);
  EXPECT_EQ(source.Order(), (O{1, 0, 2}));  // the one that failed longest ago before the latest
  source.NoteAnswered(0);
  EXPECT_EQ(source.Order(), (O{0, 1, 2}));
  EXPECT_EQ(TAddress(std::make_shared<TSource>(FolderBases({"http://m/x/l.xml"})), "a%20b.lzma")
                .FirstUrl(),
            "http://m/x/a%20b.lzma");
}

}  // namespace
}  // namespace kova
