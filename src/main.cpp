/*
 * Hands the arguments to run() and returns its exit status.
 */
#include "driver.h"

int main(int argc, char** argv) { return natjoin::run(argc, argv, natjoin::systemio()); }
