// natjoin's entry point: the run, on the operating system's files.
#include "program/driver.h"

int main(int argc, char** argv) { return natjoin::run(argc, argv, natjoin::systemio()); }
