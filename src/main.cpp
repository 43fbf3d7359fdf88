#include "shell/entry.h"

int main(int argc, char** argv) { return pelora::shell::RunProcess(argc, argv); }
