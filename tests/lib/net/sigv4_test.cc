// Signatures checked against the worked examples AWS publishes for S3 and the SigV4 test suite.
#include "lib/net/aws/sigv4.h"

#include <gtest/gtest.h>

namespace vayl::aws {
namespace {

const Credentials kS3Example{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const Credentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Vector {
  const char* name;
  SigningInput input;
  const Credentials* credentials;
  const char* signature;
};

TEST(NetSigV4, PublishedVectors) {
  const Vector vectors[] = {
      {"s3 get object with range",
       {"GET", "/test.txt", {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash, "20130524T000000Z", "us-east-1", "s3"},
       &kS3Example, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 put object, signed payload, '$' in the key",
       {"PUT", "/test%24file.text", {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", "20130524T000000Z"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072", "20130524T000000Z",
        "us-east-1", "s3"},
       &kS3Example, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 list objects with query",
       {"GET", "/", {{"max-keys", "2"}, {"prefix", "J"}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash, "20130524T000000Z", "us-east-1", "s3"},
       &kS3Example, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"suite get-vanilla",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        kEmptyHash, "20150830T123600Z", "us-east-1", "service"},
       &kSuite, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"suite query order and key case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        kEmptyHash, "20150830T123600Z", "us-east-1", "service"},
       &kSuite, "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  for (const Vector& v : vectors) {
    Signature sig = sign_v4(v.input, *v.credentials);
    EXPECT_EQ(sig.signature, v.signature) << v.name << "\n" << sig.canonical_request;
  }
}

TEST(NetSigV4, AuthorizationHeaderShape) {
  SigningInput in{"GET", "/test.txt", {},
                  {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
                   {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", "20130524T000000Z"}},
                  kEmptyHash, "20130524T000000Z", "us-east-1", "s3"};
  Signature sig = sign_v4(in, kS3Example);
  EXPECT_EQ(sig.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(sig.authorization.find(kS3Example.secret_access_key), std::string::npos);
}

TEST(NetSigV4, CanonicalQueryEncodesEverythingButUnreserved) {
  EXPECT_EQ(canonical_query({{"prefix", "a b/c%+"}, {"continuation-token", "x=y"}}),
            "continuation-token=x%3Dy&prefix=a%20b%2Fc%25%2B");
}

}  // namespace
}  // namespace vayl::aws
