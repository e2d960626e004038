// natjoin-sql's entry point: the export, on the operating system's files.
#include "sql/sqldriver.h"

int main(int argc, char** argv) { return natjoin::runsql(argc, argv, natjoin::systemio()); }
