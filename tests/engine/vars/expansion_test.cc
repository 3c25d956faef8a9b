#include <gtest/gtest.h>

#include <string>

#include "engine/core/core_error.h"
#include "engine/vars/expansion.h"

namespace vayl {
namespace {

std::string error_of(const VariableMap& a, const VariableMap& b = {}, const VariableMap& c = {}) {
  auto r = resolve_variables(a, b, c);
  if (r.ok()) return "<ok>";
  const CoreError* e = core_error_of(r.error());
  if (e == nullptr || e->kind() != CoreErrorKind::Config || e->entity() || e->rule()) {
    return "<not a plain Config error>";
  }
  return e->message();
}

TEST(ConfigVarExpansion, ResolvesNestedReferences) {
  auto r = resolve_variables({{"A", "${B}/x"}, {"B", "/data"}, {"C", "${ B }${A}"},
                              {"D", "cost $5 and $ {B} and }"}},
                             {}, {});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->at("A"), "/data/x");
  EXPECT_EQ(r->at("B"), "/data");
  EXPECT_EQ(r->at("C"), "/data/data/x");
  EXPECT_EQ(r->at("D"), "cost $5 and $ {B} and }");
  EXPECT_EQ(r->size(), 4u);
}

TEST(ConfigVarExpansion, EmptySourcesAndPrecedence) {
  auto empty = resolve_variables({}, {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // Later sources win before expansion: P refers to E, which the third source defines.
  auto r = resolve_variables({{"X", "first"}, {"P", "${E}/x"}, {"E", "profile"}},
                             {{"X", "second"}}, {{"X", "third"}, {"E", "/data"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("X"), "third");
  EXPECT_EQ(r->at("P"), "/data/x");
}

TEST(ConfigVarExpansion, ExpandedTextIsNotRescanned) {
  // ${${B}} names the variable "${B" and leaves a "}" behind.
  auto r = resolve_variables({{"A", "${${B}}"}, {"${B", "v"}, {"L", "$${Q}"}, {"Q", "{R}"}}, {}, {});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->at("A"), "v}");
  EXPECT_EQ(r->at("L"), "${R}");
}

TEST(ConfigVarExpansion, Errors) {
  EXPECT_EQ(error_of({{"A", "${A}"}}), "circular variable reference detected: A -> A");
  // Names are visited in sorted order, so the chain starts at A.
  EXPECT_EQ(error_of({{"A", "${B}"}, {"B", "${A}"}}),
            "circular variable reference detected: A -> B -> A");
  EXPECT_EQ(error_of({{"A", "${MISSING}"}}),
            "variable \"${MISSING}\" is referenced but not defined");
  EXPECT_EQ(error_of({{"A", "x${ }y"}}), "variable \"A\": empty placeholder ${}");
  EXPECT_EQ(error_of({{"A", "abc ${B"}, {"B", "b"}}),
            "variable \"A\": unclosed placeholder in value \"abc ${B\"");
  // The quoted value escapes backslash, quote and control characters.
  EXPECT_EQ(error_of({{"A", "a\\\"\t\n${B"}}),
            "variable \"A\": unclosed placeholder in value \"a\\\\\\\"\\t\\n${B\"");
  // An error deep inside is returned unchanged.
  EXPECT_EQ(error_of({{"A", "${B}"}, {"B", "${C}"}}, {}, {{"C", "${ }"}}),
            "variable \"C\": empty placeholder ${}");
}

TEST(ConfigVarExpansion, DepthLimit) {
  // V0 -> V1 -> ... -> V33 (plain). Visiting V0 first reaches V33 at depth 33.
  VariableMap chain;
  for (int i = 0; i < 33; ++i) chain["V" + std::to_string(i)] = "${V" + std::to_string(i + 1) + "}";
  chain["V33"] = "end";
  EXPECT_EQ(error_of(chain),
            "variable expansion exceeded maximum depth (32); check for deeply nested or circular "
            "references near \"${V33}\"");

  // 33 levels (V0 .. V32 with V32 plain) are allowed.
  VariableMap ok_chain;
  for (int i = 0; i < 32; ++i) {
    ok_chain["V" + std::to_string(i)] = "${V" + std::to_string(i + 1) + "}";
  }
  ok_chain["V32"] = "end";
  auto r = resolve_variables(ok_chain, {}, {});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->at("V0"), "end");

  // Resolved names are returned before the depth check: with V33 resolved first by expand_variable
  // the same 34-long chain resolves.
  VariableMap resolved;
  std::vector<std::string> stack;
  for (int i = 33; i >= 0; --i) {
    auto v = expand_variable("V" + std::to_string(i), chain, resolved, stack, 0);
    ASSERT_TRUE(v.ok()) << v.error().display();
    EXPECT_EQ(*v, "end");
  }
}

TEST(ConfigVarExpansion, DoublingIsBounded) {
  // Each level doubles the text; without a bound the top value would need 2^31 bytes.
  VariableMap vars;
  for (int i = 0; i < 31; ++i) {
    vars["D" + std::to_string(i)] = "${D" + std::to_string(i + 1) + "}${D" +
                                    std::to_string(i + 1) + "}";
  }
  vars["D31"] = "x";
  std::string msg = error_of(vars);
  EXPECT_NE(msg.find("expanded value exceeds"), std::string::npos) << msg;
}

}  // namespace
}  // namespace vayl
