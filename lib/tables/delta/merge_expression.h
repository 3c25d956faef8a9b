// MergeExpression: the predicates of a merge as a small expression tree over the columns of a
// source row and a target row, evaluated directly with SQL's three-valued logic, and printed as
// the SQL text the merge's messages and commit parameters show. The text is only ever printed,
// never parsed back, so no column name can change what a predicate does.
//
// Nodes: a column of the source or the target ("source.`c`", backquotes in names doubled), the
// literals true, false, NULL and current_timestamp(), "=", "<>", IS NULL, IS NOT NULL, AND, OR and
// explicit parentheses (printed only where a node asks for them, so texts come out exactly as
// built). Evaluation: a comparison with a NULL side is NULL; AND is false when either side is
// false, else NULL when either is NULL; OR is true when either side is true, else NULL when either
// is NULL; a predicate holds only when it is true (NULL = x never matches). A column that a row's
// frame lacks (one the table gained by schema evolution, read from an older file) is NULL.
//
// Threading: expressions are immutable values; evaluation is pure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/frame/frame.h"

namespace vayl::delta {

enum class Side { kSource, kTarget };

class MergeExpression {
 public:
  enum class Kind { kColumn, kTrue, kFalse, kNull, kCurrentTimestamp, kEq, kNeq, kIsNull, kIsNotNull, kAnd, kOr, kParen };

  static MergeExpression column(Side side, std::string name);
  static MergeExpression literal(Kind kind);  // kTrue, kFalse, kNull or kCurrentTimestamp
  static MergeExpression eq(MergeExpression a, MergeExpression b);
  static MergeExpression neq(MergeExpression a, MergeExpression b);
  static MergeExpression is_null(MergeExpression a);
  static MergeExpression is_not_null(MergeExpression a);
  static MergeExpression both(MergeExpression a, MergeExpression b);    // AND
  static MergeExpression either(MergeExpression a, MergeExpression b);  // OR
  static MergeExpression paren(MergeExpression a);
  // The terms joined by AND / OR from the left, without parentheses. REQUIRES: terms not empty.
  static MergeExpression all_of(std::vector<MergeExpression> terms);
  static MergeExpression any_of(std::vector<MergeExpression> terms);

  Kind kind() const { return kind_; }
  // A column expression's side and name.
  Side side() const { return side_; }
  const std::string& column_name() const { return name_; }
  // The operands of an operator or parentheses.
  const std::vector<std::shared_ptr<const MergeExpression>>& args() const { return args_; }
  // The SQL text.
  std::string text() const;

 private:
  friend class RowPair;
  static MergeExpression make(Kind kind, std::vector<MergeExpression> args);
  Kind kind_ = Kind::kNull;
  Side side_ = Side::kSource;
  std::string name_;
  std::vector<std::shared_ptr<const MergeExpression>> args_;
};

// "{alias}.`{name}`" with every backquote of the name doubled (alias "source" or "target").
std::string qualified_column(std::string_view alias, std::string_view column);

// One source row against one target row (or none: a source row without a match, whose target
// columns are all NULL). The frames are borrowed for the pair's lifetime.
class RowPair {
 public:
  RowPair(const frame::Frame& source, int64_t source_row, const frame::Frame* target, int64_t target_row)
      : source_(source), source_row_(source_row), target_(target), target_row_(target_row) {}

  // NULL (nothing), true or false. A value expression (a column or literal) evaluates as itself
  // only inside a comparison; alone, a boolean column's value is its truth.
  std::optional<bool> evaluate(const MergeExpression& e) const;
  // Whether the predicate holds (is true).
  bool holds(const MergeExpression& e) const { return evaluate(e) == std::optional<bool>(true); }

 private:
  // The column and row a column expression reads, or nothing when it reads NULL.
  std::optional<std::pair<const frame::Column*, int64_t>> cell(const MergeExpression& e) const;
  std::optional<bool> compare(const MergeExpression& a, const MergeExpression& b) const;

  const frame::Frame& source_;
  int64_t source_row_;
  const frame::Frame* target_;
  int64_t target_row_;
};

}  // namespace vayl::delta
