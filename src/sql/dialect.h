// The engines natjoin-sql writes its scripts for: three SQL engines and Dask.
#pragma once

namespace natjoin {

enum class Dialect { sqlite, duckdb, postgres, dask };

}  // namespace natjoin
