#include "hub.h"

int main(int argc, char *argv[]) { return hubMain(argc, argv); }
