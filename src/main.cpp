/*
 * Program entry that passes the command-line arguments unchanged to kelto::run_main.
 */
#include "entry/run_main.hpp"

int main(int argc, char** argv) {
  kelto::run_main(argc, argv);
}
