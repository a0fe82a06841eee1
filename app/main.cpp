/*
 * Entry point: passes the arguments to RunOrvexServer and returns its exit status.
 */
#include "app/orvexserver.h"

int main(int argc, char** argv) { return orvex::RunOrvexServer(argc, argv); }
