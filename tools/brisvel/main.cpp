// brisvel: the command-line tool over the real driver.
#include "cli.hpp"
#include "driver/driver.h"

int main(int argc, char** argv) {
    return brisvel::Main(argc, argv, DriverEntry);
}
