// The project's two propagation macros, after Abseil's.
//   KV_TRY(expr)                    expr yields an Error; a non-empty one is returned.
//   KV_ASSIGN_OR_RETURN(lhs, expr)  expr yields a Result; its error is returned, else its
//                                   value is moved into lhs (which may declare a variable).
#pragma once

#include <utility>

#include "lib/base/error.h"

#define KV_TRY(expr)                  \
  do {                                \
    if (auto kv_err_ = (expr)) return kv_err_; \
  } while (0)

#define KV_CONCAT_INNER_(a, b) a##b
#define KV_CONCAT_(a, b) KV_CONCAT_INNER_(a, b)
#define KV_ASSIGN_OR_RETURN(lhs, expr) KV_ASSIGN_OR_RETURN_IMPL_(KV_CONCAT_(kv_result_, __LINE__), lhs, expr)
#define KV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp) return tmp.error();                   \
  lhs = std::move(tmp).value()
