/*
 * Entry point: returns daemon_main's result for the command line as the process exit status.
 */
#include "service_lifecycle/command_line.hpp"

int main(int argc, char** argv) { return qorv::service::daemon_main(argc, argv); }
