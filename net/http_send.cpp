#include "net/http_send.h"

#include "net/connection_pool.h"
#include "net/proxy.h"
#include "net/url.h"
#include "support/text.h"

namespace kova {
namespace {

constexpr int kErrMalformed = 10071;  // a response the client cannot frame

bool StartsWithUpper(const std::string& upperLine, const char* prefix) {
  return upperLine.rfind(prefix, 0) == 0;
}

// The text after the first space of a header line, trimmed; empty when there is no space.
std::string AfterFirstSpace(const std::string& line, bool& hasSpace) {
  const std::size_t space = line.find(' ');
  hasSpace = space != std::string::npos;
  return hasSpace ? TrimBlanks(line.substr(space + 1)) : std::string();
}

bool ParseNonNegative(const std::string& text, int base, std::int64_t& value) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (v > (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(d)) /
                static_cast<std::uint64_t>(base))
      return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  value = static_cast<std::int64_t>(v);
  return true;
}

}  // namespace

void THTTPSend::Clear() {
  RangeStart = 0;
  RangeEnd = 0;
  Document.Clear();
  Headers.clear();
  MimeType = "text/html";
}

bool THTTPSend::HeaderValue(const std::string& name, std::string& value) const {
  for (std::size_t i = 0; i < Headers.size(); ++i) {
    const std::string& line = Headers[i];
    const std::size_t sep = line.find(NameValueSeparator);
    if (sep == std::string::npos || !SameTextAscii(TrimBlanks(line.substr(0, sep)), name)) continue;
    value = TrimBlanks(line.substr(sep + NameValueSeparator.size()));
    return true;
  }
  return false;
}

bool THTTPSend::Malformed() {
  Sock.SetError(kErrMalformed);
  return false;
}

std::string THTTPSend::ComposeRequest(const std::string& method, const TUrlParts& url,
                                      const TProxy* viaProxy) const {
  std::vector<std::string> lines;
  std::string uri = url.Uri == "/*" ? "*" : url.Uri;
  std::string host = url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host;
  if (viaProxy) uri = "http://" + host + (url.Port != "80" ? ":" + url.Port : "") + url.Uri;
  if (Protocol == "0.9") {
    lines.push_back(UpperCaseAscii(method) + " " + uri);
  } else {
    lines.push_back(UpperCaseAscii(method) + " " + uri + " HTTP/" + Protocol);
    if (AddPortNumberToHost && url.Port != "80") host += ":" + url.Port;
    lines.push_back("Host: " + host);
    if (viaProxy && !viaProxy->User.empty())
      lines.push_back("Proxy-Authorization: Basic " +
                      EncodeBase64(viaProxy->User + ":" + viaProxy->Password));
    const std::string user = url.User.empty() ? UserName : url.User;
    const std::string pass = url.User.empty() ? Password : url.Password;
    if (!user.empty()) lines.push_back("Authorization: Basic " + EncodeBase64(user + ":" + pass));
    if (KeepAlive) {
      lines.push_back("Keep-Alive: " + std::to_string(KeepAliveTimeout));
      lines.push_back("Connection: keep-alive");
    } else {
      lines.push_back("Connection: close");
    }
    if (!Cookies.empty()) {
      std::string cookie = "Cookie: ";
      for (std::size_t i = 0; i < Cookies.size(); ++i) {
        if (i) cookie += "; ";
        cookie += Cookies[i].first + "=" + Cookies[i].second;
      }
      lines.push_back(cookie);
    }
    if (RangeStart > 0 || RangeEnd > 0) {
      std::string range = "Range: bytes=" + std::to_string(RangeStart) + "-";
      if (RangeEnd >= RangeStart) range += std::to_string(RangeEnd);
      lines.push_back(range);
    }
    if (!UserAgent.empty()) lines.push_back("User-Agent: " + UserAgent);
    for (const std::string& own : Headers) lines.push_back(own);
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  if (lines.back().empty()) return text;
  return text + "\r\n";
}

bool THTTPSend::PerformRequest(const std::string& method, const std::string& url) {
  // Each request of a chain of redirects asks for the same: the caller's own header lines and
  // range.
  const std::vector<std::string> ownHeaders = Headers;
  const std::int64_t rangeStart = RangeStart, rangeEnd = RangeEnd;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    followRedirect_ = redirects < MaxRedirects && SameTextAscii(method, "GET");
    redirectTo_.clear();
    const bool ok = PerformOne(method, current);
    if (redirectTo_.empty()) return ok;
    current = redirectTo_;
    Headers = ownHeaders;
    RangeStart = rangeStart;
    RangeEnd = rangeEnd;
  }
}

bool THTTPSend::TakeRedirect(const std::string& url) {
  if (!followRedirect_) return false;
  if (ResultCode != 301 && ResultCode != 302 && ResultCode != 303 && ResultCode != 307 &&
      ResultCode != 308)
    return false;
  std::string location;
  if (!HeaderValue("Location", location) || location.empty()) return false;
  const std::string target = ResolveReference(url, location);
  const std::string scheme = LowerCaseAscii(target.substr(0, target.find("://")));
  if (scheme != "http" && scheme != "https") return false;
  // A secure address never continues in the clear.
  if (SameTextAscii(ParseUrl(url).Protocol, "https") && scheme != "https") return false;
  redirectTo_ = target;
  return true;
}

bool THTTPSend::PerformOne(const std::string& method, const std::string& url) {
  const TUrlParts parts = ParseUrl(url);
  TargetHost = parts.Host;
  TargetPort = parts.Port;
  ResultCode = 500;
  ResultString.clear();
  DownloadSize = 0;
  ChunkedTotal = 0;
  BodyStarted = false;
  UploadSize = 0;
  Sock.MaxLineLength = kMaxHeaderLine;
  const bool secure = SameTextAscii(parts.Protocol, "https");
  TProxy proxy;
  std::string proxyError;
  const bool proxyUsable = !Proxies || Proxies->For(secure, TargetHost, proxy, proxyError);
  const std::string request =
      ComposeRequest(method, parts, proxy.IsSet() && !secure ? &proxy : nullptr);

  if (!IsSendableUrl(parts) || !proxyUsable) {
    // Nothing is sent for an address that would break the request apart, nor past a proxy
    // setting that cannot be followed.
    if (!proxyUsable) NoticeProxyProblem(proxyError);
    Sock.CloseSocket();
    openHost_.clear();
    Sock.SetError(proxyUsable ? kErrBadAddress : kErrProxy);
    Clear();
    return false;
  }
  const bool keep = Protocol == "1.1";
  const std::string via = proxy.IsSet() ? proxy.Name() : std::string();
  const std::string key =
      TConnectionPool::Key(secure, TargetHost, TargetPort) + (via.empty() ? "" : " via " + via);
  // A secure server that speaks HTTP/2 takes every request of the run on one connection; the
  // clear-text kind is never offered, so plain http stays HTTP/1.1.
  bool fresh = false;
  if (keep && Pool && secure && (SameTextAscii(method, "GET") || SameTextAscii(method, "HEAD"))) {
    bool ok = false;
    const TShared shared = AskShared(method, url, proxy, key, request, ok);
    if (shared == TShared::Answered) return ok;
    fresh = shared == TShared::Http1Open;
  }
  // A connection of this object's own is used again only for the same server, and only while it
  // has nothing to say (the end, or bytes that answer no request, make it useless).
  if (Sock.IsOpen() && !fresh &&
      (openHost_ != TargetHost || openPort_ != TargetPort || openSecure_ != secure ||
       openVia_ != via || Sock.CanRead(0))) {
    Sock.CloseSocket();
    openHost_.clear();
  }
  // Whether the request goes over a connection kept from an earlier one.
  bool reused = !fresh && (Sock.IsOpen() || (keep && Pool && Pool->Take(key, Sock)));
  for (;;) {
    if (!Sock.IsOpen()) {
      reused = false;
      if (!OpenConnection(proxy, secure, {})) {
        Clear();
        return false;
      }
    }
    openHost_ = TargetHost;
    openPort_ = TargetPort;
    openSecure_ = secure;
    openVia_ = via;
    Sock.ResetLastError();
    bool closeAfter = true;
    bool ok = Exchange(method, url, request, reused, closeAfter);
    if (ok && proxy.IsSet() && !secure) ok = ProxyAnswerHolds(proxy, parts);
    // A server may close a kept connection at any moment (its idle time-out, its limit of
    // requests), also just as the request goes out: that costs a new connection, not a failure.
    if (!ok && reused && (DroppedBeforeAnswer() || strayAnswer_)) {
      Sock.CloseSocket();
      continue;
    }
    if (closeAfter || !ok) {
      Sock.CloseSocket();
      openHost_.clear();
    } else if (keep && Pool) {
      Pool->Keep(key, Sock);
      openHost_.clear();
    }
    return ok;
  }
}

bool THTTPSend::OpenConnection(const TProxy& proxy, bool secure,
                               const std::vector<std::string>& protocols) {
  Sock.Connect(proxy.IsSet() ? proxy.Host : TargetHost, proxy.IsSet() ? proxy.Port : TargetPort,
               AnswerWait());
  // Through a proxy, a secure connection is a tunnel to the server, checked at its far end.
  if (Sock.LastError() == 0 && secure && proxy.IsSet()) OpenTunnel(proxy);
  // A failed handshake or an unverified server is a failed connection like a refused one.
  if (Sock.LastError() == 0 && secure) Sock.StartTls(TargetHost, AnswerWait(), protocols);
  if (Sock.LastError() == 0) return true;
  Sock.CloseSocket();
  openHost_.clear();
  return false;
}

bool THTTPSend::OpenTunnel(const TProxy& proxy) {
  const std::string authority =
      (TargetHost.find(':') != std::string::npos ? "[" + TargetHost + "]" : TargetHost) + ":" +
      TargetPort;
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.User.empty())
    request +=
        "Proxy-Authorization: Basic " + EncodeBase64(proxy.User + ":" + proxy.Password) + "\r\n";
  if (!UserAgent.empty()) request += "User-Agent: " + UserAgent + "\r\n";
  Sock.SendString(request + "\r\n");
  if (Sock.LastError() != 0) return false;
  headerBytes_ = 0;
  Headers.clear();
  Document.Clear();
  TFraming framing = TFraming::Unknown;
  std::int64_t length = -1;
  bool closeAsked = false;
  if (!ReadStatus() || (ResultCode != 0 && !ReadHeaders(framing, length, closeAsked))) return false;
  const int status = ResultCode;
  Headers.clear();
  Document.Clear();
  ResultCode = 0;
  // Anything but a 2xx leaves the connection at the proxy, which the request must not reach.
  if (status >= 200 && status < 300) return true;
  // Only the proxy answers a CONNECT: a 401 is its refusal too (some proxies send one for a
  // wrong password).
  if (status == 407 || status == 401) return ProxyAuthFailed(proxy, status);
  NoticeProxyProblem("the proxy " + proxy.Name() + " refused a tunnel to " + authority +
                     (status ? " (" + std::to_string(status) + ")" : std::string()));
  Sock.SetError(kErrProxy);
  return false;
}

bool THTTPSend::ProxyAnswerHolds(const TProxy& proxy, const TUrlParts& parts) {
  if (ResultCode == 407) return ProxyAuthFailed(proxy, ResultCode);
  // Sent no credentials of its own, a request is refused with a 401 by the server only when it
  // wants some; the player learns that the proxy's credentials may be the ones refused.
  if (ResultCode == 401 && !proxy.User.empty() && parts.User.empty() && UserName.empty())
    NoticeProxyProblem("the proxy " + proxy.Name() + " or the server " + parts.Host + ":" +
                       parts.Port +
                       " refused the request (401): check the user name and password of the "
                       "proxy setting");
  return true;
}

bool THTTPSend::ProxyAuthFailed(const TProxy& proxy, int status) {
  const std::string code = " (" + std::to_string(status) + ")";
  NoticeProxyProblem("the proxy " + proxy.Name() +
                     (proxy.User.empty() ? " asks for a user name and password" + code +
                                               "; give them in the proxy setting as "
                                               "http://user:password@host:port"
                                         : " refused the user name and password" + code +
                                               " of the proxy setting"));
  ResultCode = 0;
  Sock.SetError(kErrProxyAuth);
  return false;
}

bool THTTPSend::DroppedBeforeAnswer() const {
  const int error = Sock.LastError();
  return error != 0 && error != kErrStopped && error != kErrTimeout && error != kErrMalformed &&
         ResultCode == 0 && Headers.empty() && Document.Size() == 0;
}

bool THTTPSend::Exchange(const std::string& method, const std::string& url,
                         const std::string& request, bool reused, bool& closeAfter) {
  headerBytes_ = 0;
  oldServer_ = false;
  serverKeepsOpen_ = false;
  strayAnswer_ = false;
  Sock.SendString(request);
  Clear();
  if (Sock.LastError() != 0) {
    ResultCode = 0;
    return false;
  }

  // On a kept connection an answer must start with a status line: anything else is what an
  // earlier response sent beyond its end (a body after a 304, say), and the request is asked
  // again on a new connection at once, rather than read until the server gives up.
  if (reused && !Sock.NextStartsWith("HTTP/", AnswerWait())) {
    strayAnswer_ = Sock.LastError() == 0;
    ResultCode = 0;
    return false;
  }
  if (!ReadStatus()) return false;
  TFraming framing = TFraming::Unknown;
  std::int64_t length = -1;
  bool closeAsked = false;
  if (ResultCode != 0 && !ReadHeaders(framing, length, closeAsked)) return false;
  // Kept open: an HTTP/1.1 request answered by a response that says nothing against it (an
  // HTTP/1.0 server must say keep-alive) and whose end is known without the connection's end.
  closeAfter =
      Protocol != "1.1" || closeAsked || ResultCode == 0 || (oldServer_ && !serverKeepsOpen_);
  if (TakeRedirect(url)) {
    // The redirect's own body is of no use: the connection goes with it.
    closeAfter = true;
    return true;
  }

  bool ok = true;
  BodyStarted = true;
  const bool bodiless = SameTextAscii(method, "HEAD") || ResultCode == 204 || ResultCode == 304;
  // Bytes already there after an answer that has no body belong to no request: the connection
  // goes with it.
  if (bodiless && !closeAfter && Sock.CanRead(0)) closeAfter = true;
  if (!bodiless) {
    switch (framing) {
      case TFraming::Unknown:
        closeAfter = true;
        ok = ReadUnknown();
        break;
      case TFraming::Sized:
        ok = ReadSized(length);
        break;
      case TFraming::Chunked:
        ok = ReadChunked();
        break;
    }
  }
  Document.Seek(0);
  CollectCookies();
  return ok;
}

bool THTTPSend::ReadStatus() {
  for (bool first = true;; first = false) {
    std::string line;
    do {
      line = Sock.RecvString(first ? AnswerWait() : Timeout);
      // Interim status lines ("100 Continue", again and again) and blank lines count toward the
      // header block's cap, or a server could grow memory without end.
      headerBytes_ += line.size() + 2;
      if (headerBytes_ > kMaxHeaderBlock) {
        ResultCode = 0;
        return Malformed();
      }
    } while (line.empty() && Sock.LastError() == 0);
    if (Sock.LastError() != 0) {
      ResultCode = 0;  // the failed read counts as a response without status line
      return false;
    }
    if (StartsWithUpper(UpperCaseAscii(line.substr(0, 5)), "HTTP/")) {
      Headers.push_back(line);
      oldServer_ = line.compare(0, 8, "HTTP/1.0") == 0 || line.compare(0, 8, "HTTP/0.9") == 0;
      const std::size_t space = line.find(' ');
      const std::string rest =
          space == std::string::npos ? std::string() : TrimBlanks(line.substr(space + 1));
      const std::size_t split = rest.find(' ');
      std::int64_t code = 0;
      ResultCode = ParseNonNegative(rest.substr(0, split), 10, code) && code < 100000
                       ? static_cast<int>(code)
                       : 0;
      ResultString =
          split == std::string::npos ? std::string() : TrimBlanks(rest.substr(split + 1));
    } else {
      const std::string start = line + "\r\n";
      Document.Write(start.data(), start.size());
      ResultCode = 0;
    }
    // Interim answers ("100 Continue", "103 Early Hints", any 1xx but a switch of protocols,
    // which is never asked for) come before the final one: their headers are passed over.
    if (ResultCode < 100 || ResultCode >= 200 || ResultCode == 101) return true;
    for (;;) {
      line = Sock.RecvString(Timeout);
      if (Sock.LastError() != 0) {
        ResultCode = 0;
        return false;
      }
      if (line.empty()) break;
      headerBytes_ += line.size() + 2;
      if (headerBytes_ > kMaxHeaderBlock) {
        ResultCode = 0;
        return Malformed();
      }
    }
  }
}

bool THTTPSend::ReadHeaders(TFraming& framing, std::int64_t& length, bool& closeAfter) {
  std::vector<std::string> raw;
  for (;;) {
    std::string line = Sock.RecvString(Timeout);
    if (Sock.LastError() != 0) return false;
    if (line.empty()) break;
    headerBytes_ += line.size() + 2;
    if (headerBytes_ > kMaxHeaderBlock) return Malformed();
    for (char& c : line) {
      if (c == '\t') c = ' ';
    }
    if (!raw.empty() && (line[0] == ' ' || line[0] == '"' || line[0] == ':' || line[0] == '=')) {
      raw.back() += " " + TrimBlanks(line);
    } else {
      raw.push_back(line);
    }
  }
  for (std::string& header : raw) {
    while (!header.empty() && header.back() == ' ') header.pop_back();
    Headers.push_back(header);
    const std::string upper = UpperCaseAscii(header);
    bool hasSpace = false;
    if (StartsWithUpper(upper, "CONTENT-LENGTH:")) {
      const std::string value = AfterFirstSpace(header, hasSpace);
      // Without a space after the colon the line is not taken as a length at all; a length that
      // is no number, or does not fit, is a broken response rather than a body to guess at. A
      // sign is part of a number: "+2" is 2, and a negative length is no usable length, so the
      // body runs to the end of the connection.
      if (!hasSpace) continue;
      const bool negative = !value.empty() && value[0] == '-';
      const std::string digits =
          !value.empty() && (value[0] == '+' || value[0] == '-') ? value.substr(1) : value;
      if (!ParseNonNegative(digits, 10, length)) return Malformed();
      if (negative) {
        length = -1;
        continue;
      }
      if (framing != TFraming::Chunked) framing = TFraming::Sized;
    } else if (StartsWithUpper(upper, "CONTENT-TYPE:")) {
      MimeType = AfterFirstSpace(header, hasSpace);
    } else if (StartsWithUpper(upper, "TRANSFER-ENCODING:")) {
      if (UpperCaseAscii(AfterFirstSpace(header, hasSpace)).find("CHUNKED") != std::string::npos) {
        framing = TFraming::Chunked;
      }
    } else if (StartsWithUpper(upper, "CONNECTION:")) {
      if (upper.find("CLOSE") != std::string::npos) closeAfter = true;
      if (upper.find("KEEP-ALIVE") != std::string::npos) serverKeepsOpen_ = true;
    }
  }
  return true;
}

bool THTTPSend::ReadUnknown() {
  for (;;) {
    const std::string packet = Sock.RecvPacket(Timeout);
    if (Sock.LastError() != 0) {
      // The end of the body is the orderly end of the connection; a reset or a stall is not.
      if (Sock.LastError() != kErrClosed || !Sock.ClosedCleanly()) return false;
      Sock.ResetLastError();
      return true;
    }
    Document.Seek(Document.Size());
    Document.Write(packet.data(), packet.size());
  }
}

bool THTTPSend::ReadSized(std::int64_t length) {
  if (length < 1) return true;
  DownloadSize = length;
  std::int64_t left = length;
  while (left > 0) {
    const auto block = static_cast<std::size_t>(std::min<std::int64_t>(left, kBlockSize));
    const std::string data = Sock.RecvBufferStr(block, Timeout);
    if (Sock.LastError() != 0) return false;
    Document.Seek(Document.Size());
    Document.Write(data.data(), data.size());
    left -= static_cast<std::int64_t>(block);
  }
  Document.Seek(Document.Size());
  return true;
}

bool THTTPSend::ReadChunked() {
  for (;;) {
    // One line end closes each chunk's data; a few more are forgiven, but a server that sends
    // nothing else would hold the transfer for as long as it likes.
    std::string line;
    int blankLines = 0;
    do {
      line = Sock.RecvString(Timeout);
      if (line.empty() && Sock.LastError() == 0 && ++blankLines > kMaxBlankLines)
        return Malformed();
    } while (line.empty() && Sock.LastError() == 0);
    if (Sock.LastError() != 0) return false;
    std::string sizeText = line.substr(0, line.find(' '));
    sizeText = TrimBlanks(sizeText.substr(0, sizeText.find(';')));
    std::int64_t size = 0;
    if (!ParseNonNegative(sizeText, 16, size)) return Malformed();
    if (size == 0) return true;
    if (!ReadSized(size)) return false;
    ChunkedTotal += size;
  }
}

void THTTPSend::CollectCookies() {
  for (const std::string& header : Headers) {
    if (LowerCaseAscii(header.substr(0, 11)) != "set-cookie:") continue;
    std::string pair = header.substr(header.find(':') + 1);
    pair = TrimBlanks(pair.substr(0, pair.find(';')));
    const std::size_t eq = pair.find('=');
    const std::string name = TrimBlanks(pair.substr(0, eq));
    const std::string value =
        eq == std::string::npos ? std::string() : TrimBlanks(pair.substr(eq + 1));
    bool replaced = false;
    for (auto& cookie : Cookies) {
      if (cookie.first == name) {
        cookie.second = value;
        replaced = true;
      }
    }
    if (!replaced) Cookies.emplace_back(name, value);
  }
}

}  // namespace kova
