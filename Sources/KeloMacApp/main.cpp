/*
 * Hands the arguments to runApplication and returns its result as exit code.
 */
#include "KeloMacApp/ApplicationMain.hpp"

int main(int argc, char** argv) { return velmora::runApplication(argc, argv); }
