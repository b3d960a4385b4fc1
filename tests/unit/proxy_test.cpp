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
  for (const auto& [setting, says] :
       {std::pair{"http://127.0.0.1:abc",
                  "the proxy http://127.0.0.1:abc names no port from 1 to "
                  "65535"},
        std::pair{"http://u:pw@127.0.0.1:99999",
                  "the proxy http://127.0.0.1:99999 names no port "
                  "from 1 to 65535"},
        std::pair{"host:1:2", "the proxy host:1:2 names no valid host"},
        std::pair{"http://proxy:0", "the proxy http://proxy:0 names no port from 1 to 65535"}}) {
    EXPECT_FALSE(ParseProxy(setting, p, error)) << setting;
    EXPECT_EQ(error, says);
  }

  // no_proxy as curl reads it: an address matches addresses and networks, never a name's tail.
  const struct {
    const char* List;
    const char* Host;
    bool Direct;
  } noProxy[] = {
      {"example.com", "cdn.EXAMPLE.com", true},
      {"a.b .example.com", "example.com", true},
      {"example.com.", "example.com", true},
      {"example.com", "badexample.com", false},
      {"192.168.1.5,::1", "[::1]", true},
      {"192.168.1.5", "192.168.1.50", false},
      {"*", "anything", true},
      {" * ", "anything", false},
      {"foo, *", "anything", false},
      {"127.0.0.0/8", "127.0.0.1", true},
      {"127.0.0.1/32", "127.0.0.1", true},
      {"127.0.0.2/0", "127.0.0.1", false},
      {"127.0.0.1/33", "127.0.0.1", false},
      {"1", "127.0.0.1", false},
      {"0.0.1", "127.0.0.1", false},
      {".127.0.0.1", "127.0.0.1", false},
      {"127.0.0.*", "127.0.0.1", false},
      {"fd00::/8", "[fd12::1]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"127.0.0.1", "localhost", false},
  };
  for (const auto& c : noProxy)
    EXPECT_EQ(NoProxyMatches(c.List, c.Host), c.Direct) << c.List << " / " << c.Host;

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
  // A SOCKS proxy is not followed: the server is reached directly, and the player told so.
  std::vector<std::string> told;
  SetProxyNotice([&told](const std::string& text) { told.push_back(text); });
  settings.SystemProxy = "socks=proxy:1080";
  ASSERT_TRUE(TProxyRules(settings).For(true, "cdn.net", p, error));
  EXPECT_FALSE(p.IsSet());
  SetProxyNotice(nullptr);
  EXPECT_EQ(told, std::vector<std::string>{"the system's proxy setting socks=proxy:1080 names no "
                                           "HTTP proxy for https (only HTTP proxies are used); "
                                           "the server is reached directly"});
  // A setting that cannot be followed is named.
  settings.SystemProxy = "web:port";
  EXPECT_FALSE(TProxyRules(settings).For(false, "cdn.net", p, error));
  EXPECT_EQ(error, "the proxy web:port names no port from 1 to 65535 (the system's proxy setting)");
  settings = {};
  settings.All = "http://all:x";
  EXPECT_FALSE(TProxyRules(settings).For(false, "cdn.net", p, error));
  EXPECT_EQ(error, "the proxy http://all:x names no port from 1 to 65535 (the variable all_proxy)");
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
