/*
 * Prepares the process, then returns the status of service::main as its own.
 */
#include "service_main.hpp"

int main(int argc, char** argv) {
  service::prepare_process();
  return service::main(std::vector<std::string>(argv, argv + argc));
}
