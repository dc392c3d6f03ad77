/*
 * Passes the arguments after the program's name to the server application.
 */
#include "VelmoraServer/ServerApp.hpp"

int main(int argc, char** argv) {
  return server::ServerApp::main(std::vector<std::string>(argv + 1, argv + argc));
}
