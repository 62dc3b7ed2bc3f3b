#include <string>
#include <vector>

#include "service/service.h"

int main(int argc, char** argv) {
  static skyvane::Service service;  // outlives every thread it starts
  return service.Main(std::vector<std::string>(argv, argv + argc));
}
