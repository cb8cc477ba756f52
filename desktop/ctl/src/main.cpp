#include "command.hpp"

int main(int argc, char** argv) { qorv::ctl::parse_command_line(argc, argv, qorv::ctl::Runtime{}); }
