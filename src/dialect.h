// The SQL engines natjoin-sql writes its scripts for.
#pragma once

namespace natjoin {

enum class Dialect { sqlite, duckdb, postgres };

}  // namespace natjoin
