// The predicates and clauses of the two merge write modes, built from column names: the key
// predicate, the change predicate of merge_scd2, the close and insert-pass predicates, and the
// four clauses (merge_scd1 update and insert, merge_scd2 close and insert).
//
// Each predicate is an expression tree (lib/tables/delta/merge_expression.h) that the merge
// evaluates natively with three-valued logic, and whose text() is the SQL text the messages and
// the commit's operation parameters show: the trees are built so that their texts are exactly the
// documented forms. Rows of the table are "target", incoming rows "source". Nothing here reads
// data or fails.
//
// Threading: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tables/delta/merge.h"
#include "lib/tables/delta/merge_expression.h"

namespace vayl {

using delta::MergeExpression;

// "{alias}.`{column}`", backquotes in the name doubled.
std::string qualified_column(std::string_view alias, std::string_view column);

// One "target.`k` = source.`k`" per key column, in key order.
std::vector<MergeExpression> key_equality_terms(const std::vector<std::string>& keys);
// The terms joined by " AND ". REQUIRES: keys not empty.
MergeExpression merge_key_predicate(const std::vector<std::string>& keys);

// The change terms: for each compared column the full test "((T <> S) OR (T IS NULL AND S IS NOT
// NULL) OR (T IS NOT NULL AND S IS NULL))", then for each column the write just added
// "S IS NOT NULL".
std::vector<MergeExpression> change_terms(const std::vector<std::string>& compared,
                                          const std::vector<std::string>& added);
std::vector<MergeExpression> collect_change_terms(const std::vector<std::string>& compared,
                                                  const std::vector<std::string>& added);
// The terms joined by " OR "; the literal false when both lists are empty.
MergeExpression scd2_change_predicate(const std::vector<std::string>& compared, const std::vector<std::string>& added);
// "T.flag = true AND ({change})".
MergeExpression scd2_close_predicate(std::string_view current_flag_column, const MergeExpression& change);
// "{key predicate} AND T.flag = true".
MergeExpression scd2_insert_pass_predicate(const std::vector<std::string>& keys, std::string_view current_flag_column);

// The clauses and plans are the table library's (lib/tables/delta/merge.h).
using delta::MergeClause;
using delta::MergePlan;

// Each target column set to the source column of the same name; no predicate.
MergePlan& scd1_update_clause(MergePlan& merge, const std::vector<std::string>& update_columns);
MergePlan& scd1_insert_clause(MergePlan& merge, const std::vector<std::string>& insert_columns);
// The close clause: current flag false, valid-to current_timestamp(), under the close predicate.
MergePlan& scd2_close_clause(MergePlan& merge, std::string_view current_flag_column,
                             const MergeExpression& change_predicate, std::string_view valid_to_column);
// The insert clause: the columns copied, then flag true, valid-from current_timestamp(), valid-to NULL.
MergePlan& scd2_insert_clause(MergePlan& merge, const std::vector<std::string>& insert_columns,
                              std::string_view current_flag_column, std::string_view valid_from_column,
                              std::string_view valid_to_column);

}  // namespace vayl
