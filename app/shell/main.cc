/*
 * Hands the process arguments to run and returns its status.
 */
#include "app/shell/run.h"

int main(int argc, char** argv) { return quillery::shell::run(argc, argv); }
