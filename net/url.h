#pragma once
// Splitting a URL into the parts an HTTP request needs.

#include <string>

namespace kova {

struct TUrlParts {
  std::string Protocol = "http";
  std::string User;
  std::string Password;
  std::string Host;
  std::string Port = "80";
  std::string Path;   // "/" and the path, without the query
  std::string Query;  // after the first "?"
  std::string Uri;    // "/" and the path with its query: what the request line carries
};

TUrlParts ParseUrl(const std::string& url);

// Whether the parts can go on the wire as they are: a host, port and request URI without blanks
// or control bytes (which would end the request line and inject lines of their own), and a
// port from 1 to 65535.
bool IsSendableUrl(const TUrlParts& parts);

// The address a reference (a redirect's Location) names, taken from `base`: an absolute URL as
// it is, "//host/path" with the base's scheme, "/path" on the base's host, and any other text
// beside the base's last "/", with "." and ".." segments taken out of the path. The fragment is
// dropped.
std::string ResolveReference(const std::string& base, const std::string& reference);

// `text` with the user name and password taken out of every address in it
// ("https://ann:secret@host/news" becomes "https://host/news"): what a trace or a message may
// show of an address.
std::string WithoutUserInfo(const std::string& text);

std::string EncodeBase64(const std::string& data);

// A relative path with "/" separators made fit for a URL: every byte of a segment that is not an
// unreserved character (letters, digits, "-", ".", "_", "~") becomes "%" and two upper-case hex
// digits; the "/" between segments stay.
std::string PercentEncodePath(const std::string& path);

}  // namespace kova
