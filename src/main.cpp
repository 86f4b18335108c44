/*
 * Passes the command line to commands::Execute, whose result becomes the exit status.
 */
#include "commands/commands.h"

int main(int argc, char** argv) { return orvex::commands::Execute(argc, argv); }
