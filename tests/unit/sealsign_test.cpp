#include "vireo/sealsign.hpp"

#include <gtest/gtest.h>

namespace vireo {
namespace {

CanonicalRequest upload_part_request() {
  return {"PUT",
          "/cask/b/k y",
          {{"uploadId", "U"}, {"partNumber", "1"}},
          {{"host", "127.0.0.1:1"}, {"x-nimbra-date", "20250131T140509Z"}, {"x-other", "a   b "}},
          {"host", "x-nimbra-date", "x-other"},
          "UNSIGNED-PAYLOAD"};
}

TEST(sealsign, encoding_and_canonical_request) {
  EXPECT_EQ(uri_encode("a b/é~._-"), "a%20b%2F%C3%A9~._-");
  EXPECT_EQ(uri_encode_path("/bucket/a b/c"), "/bucket/a%20b/c");
  EXPECT_EQ(uri_decode("a%20b%2F%C3%A9%zz"), "a b/\xc3\xa9%zz");
  EXPECT_EQ(canonical_query({{"b", "2"}, {"a", "z z"}, {"a", "1"}, {"uploads", ""}}),
            "a=1&a=z%20z&b=2&uploads=");

  const CanonicalRequest request = upload_part_request();
  EXPECT_EQ(request.text(),
            "PUT\n/cask/b/"
            "k%20y\npartNumber=1&uploadId=U\nhost:127.0.0.1:1\nx-nimbra-date:20250131T140509Z\n"
            "x-other:a b\n\nhost;x-nimbra-date;x-other\nUNSIGNED-PAYLOAD");
}

// Computed outside this code, twice: with Python's hmac module and with a chain of
// `openssl dgst -sha256 -mac HMAC` calls over the canonical request text of the test above.
TEST(sealsign, known_answer) {
  const CanonicalRequest request = upload_part_request();
  EXPECT_EQ(to_hex(signing_key("s3cr3t", "20250131", "nimbra-west-1", "cask")),
            "dd9f9f9fda71185e8eaf6c5582297c396e490ab2206ea8389cc2093aa14875f6");
  for (int i = 0; i < 2; ++i)  // the second from the cached key
    EXPECT_EQ(signature(request, "20250131T140509Z", "nimbra-west-1", "cask", "s3cr3t"),
              "18db1ab42b8452731b3b54ce441f8e2919a351f670e40e34af4fbf0bae47c3a0");
  // Another day, region or secret never gets a cached key of another.
  EXPECT_NE(signature(request, "20250201T140509Z", "nimbra-west-1", "cask", "s3cr3t"),
            signature(request, "20250131T140509Z", "nimbra-west-1", "cask", "s3cr3t"));
  EXPECT_NE(signature(request, "20250131T140509Z", "nimbra-west-1", "cask", "s3cr3T"),
            signature(request, "20250131T140509Z", "nimbra-west-1", "cask", "s3cr3t"));
}

TEST(sealsign, signatures_cover_every_part) {
  std::map<std::string, std::string> headers = {{"host", "h:1"}};
  auto when = *parse_amz_date("20250131T140509Z");
  sign_request(headers, "GET", "/cask/b/k", {}, sha256_hex(""), {"AKID", "secret", "tok"}, "r1",
               "cask", when);
  EXPECT_EQ(headers["x-nimbra-date"], "20250131T140509Z");
  EXPECT_EQ(headers["x-nimbra-security-token"], "tok");
  auto parsed = parse_authorization(headers["authorization"]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->access_key_id, "AKID");
  EXPECT_EQ(parsed->date, "20250131");
  EXPECT_EQ(parsed->region, "r1");
  EXPECT_EQ(parsed->service, "cask");
  EXPECT_EQ(parsed->signed_headers,
            (std::vector<std::string>{"host", "x-nimbra-content-sha256", "x-nimbra-date",
                                      "x-nimbra-security-token"}));

  CanonicalRequest base{"GET", "/cask/b/k", {}, headers, parsed->signed_headers, sha256_hex("")};
  EXPECT_EQ(signature(base, "20250131T140509Z", "r1", "cask", "secret"), parsed->signature);
  auto changed = [&](auto mutate) {
    CanonicalRequest copy = base;
    mutate(copy);
    return signature(copy, "20250131T140509Z", "r1", "cask", "secret");
  };
  EXPECT_NE(changed([](auto& r) { r.method = "PUT"; }), parsed->signature);
  EXPECT_NE(changed([](auto& r) { r.path = "/cask/b/K"; }), parsed->signature);
  EXPECT_NE(changed([](auto& r) { r.query = {{"a", "1"}}; }), parsed->signature);
  EXPECT_NE(changed([](auto& r) { r.headers["host"] = "h:2"; }), parsed->signature);
  EXPECT_NE(signature(base, "20250131T140509Z", "r1", "cask", "other"), parsed->signature);
  EXPECT_NE(signature(base, "20250131T140509Z", "r2", "cask", "secret"), parsed->signature);

  EXPECT_FALSE(parse_authorization("AWS4-HMAC-SHA256 Credential=a/b/c/d/e"));
  EXPECT_FALSE(
      parse_authorization("SEALSIGN4-HMAC-SHA256 Credential=a/b, SignedHeaders=host, Signature=x"));
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
  EXPECT_FALSE(parse_amz_date("2025-01-31"));
}

}  // namespace
}  // namespace vireo
