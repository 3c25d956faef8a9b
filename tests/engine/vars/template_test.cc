/*
 * Pins down the text rules of a single template, below the level of a whole configuration. A table
 * drives render_template through accepted and rejected inputs, comparing the result or the exact
 * message. Further tests cover the entity prefix in messages and render_storage_field, which works
 * in place on an optional string.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/core/core_error.h"
#include "engine/vars/templates.h"

namespace vayl {
namespace {

struct RenderCase {
  const char* text;
  const char* want;  // rendered text, or the expected error message
  bool ok;
};

TEST(ConfigTemplateRender, Table) {
  // "a{{b" is a legal name because a placeholder runs from the first "{{" to the next "}}",
  // whatever lies between. "other" holds a placeholder itself, so a second rendering pass would
  // turn its result into "/data".
  VariableMap vars{{"base", "/data"}, {"a{{b", "odd"}, {"other", "{{base}}"},
                   {"domain.incoming_dir", "/in/sales"}};
  // A "}}" without an opening is plain text, whereas an opening without "}}" fails the whole
  // template, even after an earlier placeholder was resolved. Names are case-sensitive.
  const RenderCase cases[] = {
      {"plain/path", "plain/path", true},
      {"{{ base }}/in", "/data/in", true},
      {"{{base}}{{base}}", "/data/data", true},
      {"a}}b", "a}}b", true},
      {"{{a{{b}}", "odd", true},
      {"{{other}}", "{{base}}", true},  // values are inserted, never rendered again
      {"{{\u3000base\u00a0}}", "/data", true},  // Unicode blanks are trimmed
      {"{{domain.incoming_dir}}/x", "/in/sales/x", true},
      {"", "", true},
      {"x{{y", "report.path missing closing '}'", false},
      {"{{base}}/{{y}", "report.path missing closing '}'", false},
      {"{{   }}", "report.path empty placeholder", false},
      {"{{ landing }}", "report.path references unknown variable landing", false},
      {"{{Base}}", "report.path references unknown variable Base", false},
  };
  for (const RenderCase& c : cases) {
    // The third argument only labels the field, and each expected message begins with it.
    auto r = render_template(c.text, vars, "report.path");
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      const CoreError* e = core_error_of(r.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind(), CoreErrorKind::Config);
      EXPECT_EQ(e->message(), c.want) << c.text;
      EXPECT_FALSE(e->entity().has_value());
      EXPECT_FALSE(e->rule().has_value());
    }
  }
}

TEST(ConfigTemplateRender, EntityPrefixAndEmptyMap) {
  // The optional fourth argument puts "entity.name=orders" ahead of the field label. An empty map
  // matters only once a placeholder has to be looked up.
  auto r = render_template("{{landing}}/x", {}, "entities.source.path", "orders");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "entity.name=orders entities.source.path references unknown variable landing");
  auto plain = render_template("no placeholders", {}, "entities.source.path", "orders");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "no placeholders");
}

TEST(ConfigTemplateRender, StorageField) {
  std::optional<std::string> absent;
  // An absent field succeeds and stays absent; it does not become an empty string.
  ASSERT_TRUE(render_storage_field(absent, {}, "lake", "bucket").ok());
  EXPECT_FALSE(absent.has_value());
  std::optional<std::string> bucket = "{{bucket}}";
  auto st = render_storage_field(bucket, {}, "lake", "bucket");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(),
            "storages.definitions.lake.bucket references unknown variable bucket");
  // The failed call left the template text in place, so the same optional can be rendered again
  // once the variable is known.
  ASSERT_TRUE(render_storage_field(bucket, {{"bucket", "b1"}}, "lake", "bucket").ok());
  EXPECT_EQ(bucket, "b1");
}

}  // namespace
}  // namespace vayl
