// A small tour of what the library offers so far.
#include <iostream>

#include "kernel_error/error.h"

int main() {
  using quillmarsh::kernel_error::Error;
  Error e = Error::from_http_status(404).with_message("table not found").context("run statement");
  e.sql_state = "42P01";
  std::cout << "error record: " << e << "\n";
  return 0;
}
