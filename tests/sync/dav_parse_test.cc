// The sync code's pure pieces: the multistatus reader (namespaces by URI, hrefs in every form),
// the chunked decoder fed whole and byte by byte, the Digest answer against RFC 7616's own
// example, challenge choice and the Authorization rewrite.
#include <gtest/gtest.h>

#include <string>

#include "sync/dav_client.h"
#include "sync/tree.h"
#include "upstream/http_auth.h"

namespace bramblewick {
namespace {

DavTree Parse(const std::string& body, const std::string& root = "/") {
  DavTree tree;
  std::string error;
  EXPECT_TRUE(ParseMultistatus(body, root, &tree, &error)) << error;
  return tree;
}

TEST(ParseMultistatus, ReadsKindSizeAndDeadPropertiesWhateverThePrefixes) {
  // Two servers' spellings of the same listing: the DAV: namespace by another prefix or as the
  // default, the dead property's namespace declared at the top or on the element.
  const std::string first =
      "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\" xmlns:x=\"urn:x\">"
      "<D:response><D:href>/dir/</D:href><D:propstat><D:prop>"
      "<D:resourcetype><D:collection/></D:resourcetype><D:getetag>\"1\"</D:getetag>"
      "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
      "<D:response><D:href>/dir/a%20b%C3%BC.txt</D:href><D:propstat><D:prop>"
      "<D:resourcetype/><D:getcontentlength>12</D:getcontentlength>"
      "<x:color>red <x:b>x</x:b></x:color></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
      "<D:propstat><D:prop><x:gone/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status>"
      "</D:propstat></D:response></D:multistatus>";
  const std::string second =
      "<multistatus xmlns=\"DAV:\">"
      "<response><href>http://127.0.0.1:8081/dir</href><propstat><prop>"
      "<resourcetype><collection/></resourcetype><getetag>\"2\"</getetag></prop>"
      "<status>HTTP/1.1 200 OK</status></propstat></response>"
      "<response><href>http://127.0.0.1:8081/dir/a b%c3%bc.txt</href><propstat><prop>"
      "<resourcetype/><getcontentlength>12</getcontentlength>"
      "<ns1:color xmlns:ns1=\"urn:x\">red <ns1:b>x</ns1:b></ns1:color></prop>"
      "<status>HTTP/1.1 200 OK</status></propstat></response></multistatus>";
  DavTree a = Parse(first);
  DavTree b = Parse(second);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a["/dir"].collection);
  EXPECT_TRUE(a["/dir"].properties.empty());  // live DAV: properties are not kept
  const DavEntry& file = a["/dir/a b\xC3\xBC.txt"];
  EXPECT_FALSE(file.collection);
  EXPECT_EQ(file.size, 12u);
  ASSERT_EQ(file.properties.size(), 1u);  // a 404 propstat is no property
  EXPECT_EQ(file.properties.at("{urn:x}color"),
            "<n:color xmlns:n=\"urn:x\">red <n:b xmlns:n=\"urn:x\">x</n:b></n:color>");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b["/dir/a b\xC3\xBC.txt"].properties, file.properties);
  EXPECT_TRUE(b["/dir"].collection);
}

TEST(ParseMultistatus, PathsAreRelativeToTheRootAndOthersDropped) {
  const std::string body =
      "<D:multistatus xmlns:D=\"DAV:\">"
      "<D:response><D:href>/data/</D:href></D:response>"
      "<D:response><D:href>/data/x</D:href></D:response>"
      "<D:response><D:href>/database</D:href></D:response>"
      "<D:response><D:href>/other/y</D:href></D:response>"
      "<D:response><D:href>/data/a/../../etc</D:href></D:response>"
      "<D:response><D:href>/data/%2e/b</D:href></D:response>"
      "<D:response><D:href>/data//c</D:href></D:response></D:multistatus>";
  DavTree tree = Parse(body, "/data/");
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.count("/"), 1u);
  EXPECT_EQ(tree.count("/x"), 1u);
}

TEST(ParseMultistatus, RefusesWhatIsNoMultistatus) {
  for (const char* body :
       {"not xml <", "<html><body>hello</body></html>", "<multistatus xmlns=\"urn:not-dav\"/>"}) {
    DavTree tree;
    std::string error;
    EXPECT_FALSE(ParseMultistatus(body, "/", &tree, &error)) << body;
    EXPECT_FALSE(error.empty());
  }
}

TEST(TargetOf, EncodesPathsBelowTheRoot) {
  EXPECT_EQ(TargetOf("/", "/", true), "/");
  EXPECT_EQ(TargetOf("/", "/a b/\xC3\xBC.txt", false), "/a%20b/%C3%BC.txt");
  EXPECT_EQ(TargetOf("/data/", "/x", true), "/data/x/");
  EXPECT_EQ(TargetOf("/data", "/", true), "/data/");
  EXPECT_EQ(DecodePercent("/a%20b/%C3%BC%zz%4"), "/a b/\xC3\xBC%zz%4");
}

TEST(ChunkDecoder, DecodesWholeAndByteByByte) {
  struct Case {
    const char* name;
    std::string framed;
    ChunkDecoder::Result result;
    std::string data;
  };
  const Case cases[] = {
      {"two chunks", "5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\n\r\n", ChunkDecoder::Result::kEnd,
       "hello!"},
      {"trailer", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", ChunkDecoder::Result::kEnd, "abc"},
      {"upper hex", "A\r\n0123456789\r\n0\r\n\r\n", ChunkDecoder::Result::kEnd, "0123456789"},
      {"not a size", "x\r\n", ChunkDecoder::Result::kMalformed, ""},
      {"data overruns", "2\r\nabc\r\n", ChunkDecoder::Result::kMalformed, "ab"},
      {"unfinished", "4\r\nab", ChunkDecoder::Result::kMore, "ab"},
  };
  for (const Case& c : cases) {
    for (bool byteByByte : {false, true}) {
      ChunkDecoder decoder;
      std::string data;
      BodyReceiver receive = [&data](const uint8_t* bytes, size_t count) {
        data.append(reinterpret_cast<const char*>(bytes), count);
        return true;
      };
      bool stopped = false;
      auto* bytes = reinterpret_cast<const uint8_t*>(c.framed.data());
      ChunkDecoder::Result result = ChunkDecoder::Result::kMore;
      if (byteByByte) {
        for (size_t i = 0; i < c.framed.size() && result == ChunkDecoder::Result::kMore; ++i) {
          result = decoder.Feed(bytes + i, 1, receive, &stopped);
        }
      } else {
        result = decoder.Feed(bytes, c.framed.size(), receive, &stopped);
      }
      EXPECT_EQ(result, c.result) << c.name << (byteByByte ? " byte by byte" : "");
      EXPECT_EQ(data, c.data) << c.name << (byteByByte ? " byte by byte" : "");
    }
  }
}

// RFC 7616 section 3.9.1: the same request answered with MD5 and with SHA-256.
TEST(ServerAuth, DigestAnswersTheRfcExample) {
  const std::string challenge =
      "WWW-Authenticate: Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
      "algorithm=SHA-256, nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"\r\n"
      "WWW-Authenticate: Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
      "algorithm=MD5, nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"\r\n";
  const char* cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  ServerAuth sha256("Mufasa", "Circle of Life");
  ASSERT_TRUE(sha256.Challenge(challenge.c_str()));
  std::string header = sha256.Header("GET", "/dir/index.html", cnonce);
  EXPECT_NE(
      header.find("response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""),
      std::string::npos)
      << header;
  EXPECT_NE(header.find("nc=00000001"), std::string::npos) << header;
  EXPECT_NE(header.find("algorithm=SHA-256"), std::string::npos) << header;

  // The MD5 challenge alone.
  ServerAuth md5("Mufasa", "Circle of Life");
  ASSERT_TRUE(md5.Challenge(challenge.substr(challenge.find("\r\n") + 2).c_str()));
  header = md5.Header("GET", "/dir/index.html", cnonce);
  EXPECT_NE(header.find("response=\"8ca523f5e9506fed4657c9700eebdbec\""), std::string::npos)
      << header;
  EXPECT_NE(header.find("opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""),
            std::string::npos);
  // The nonce count goes up with each use.
  EXPECT_NE(md5.Header("GET", "/", cnonce).find("nc=00000002"), std::string::npos);
}

TEST(ServerAuth, ChoosesBasicWhenOfferedAndRefusesWhatItCannotAnswer) {
  ServerAuth auth("user", "pass word");
  EXPECT_EQ(auth.Header("GET", "/"), "");  // nothing before a challenge
  ASSERT_TRUE(auth.Challenge(
      "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\", Basic realm=\"r\"\r\n"));
  EXPECT_EQ(auth.Header("GET", "/"), "Authorization: Basic dXNlcjpwYXNzIHdvcmQ=\r\n");

  std::string why;
  ServerAuth other("user", "pass");
  EXPECT_FALSE(other.Challenge("WWW-Authenticate: Negotiate\r\n", &why));
  EXPECT_NE(why.find("Negotiate"), std::string::npos) << why;
  EXPECT_FALSE(other.Challenge(
      "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"\r\n", &why));
  ServerAuth none;
  EXPECT_FALSE(none.Challenge("WWW-Authenticate: Basic realm=\"r\"\r\n", &why));
  EXPECT_NE(why.find("Credentials"), std::string::npos) << why;
}

TEST(ReplaceAuthorization, DropsTheClientsFieldAndAddsOurs) {
  EXPECT_EQ(ReplaceAuthorization("Host: a\r\nauthorization: Basic eA==\r\nX: 1\r\n",
                                 "Authorization: Basic eQ==\r\n"),
            "Host: a\r\nX: 1\r\nAuthorization: Basic eQ==\r\n");
  EXPECT_EQ(ReplaceAuthorization("Host: a\r\n", ""), "Host: a\r\n");
}

}  // namespace
}  // namespace bramblewick
