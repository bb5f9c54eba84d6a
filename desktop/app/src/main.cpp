#include "run.h"

int main(int argc, char** argv) { lumidock::shell::run(argc, argv); }
