#pragma once

#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "tests/support/command.h"
#include "tests/support/temp_tree.h"

namespace tarnwick_test {

// The outcome of one tarnwick reconcile run.
struct ReconcileRun {
  int status = -1;
  bool parsed = false;  // standard output was one report and a newline
  device_artifact_lifecycle::Report report;
  std::string err;
};

// A tmp root ("tmp", created) and a receipt root ("receipts", not created)
// in a private temporary tree, and the two programs run on them.
class ReceiptScene {
 public:
  ReceiptScene();

  const TempTree& tree() const { return tree_; }
  const std::string& tmp() const { return tmp_; }
  const std::string& receipts() const { return receipts_; }

  // Runs tarnwick-receipt with args, then --receipt-root and --tmp-root of
  // the scene, and input on standard input.
  CommandResult receipt(std::vector<std::string> args, const std::string& input = "") const;

  // Runs tarnwick reconcile on the scene's roots.
  ReconcileRun reconcile() const;

 private:
  TempTree tree_;
  std::string tmp_;
  std::string receipts_;
};

}  // namespace tarnwick_test
