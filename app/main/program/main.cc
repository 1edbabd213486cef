/*
 * Hands the arguments to `run` and exits with its result.
 */
#include "app/main/program/run.h"

int main(int argc, char** argv) { return quillery::program::run(argc, argv); }
