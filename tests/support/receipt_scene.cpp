/*
 * Runs the two programs on one pair of roots and collects their results; a reconcile run also has
 * its output parsed.
 */
#include "tests/support/receipt_scene.h"

#include "tests/support/report_reader.h"

namespace tarnwick_test {

// Both paths come from tree_, which is declared first and therefore constructed before them.
ReceiptScene::ReceiptScene()
    : tmp_(tree_.directory("tmp", 0755)), receipts_(tree_.at("receipts")) {}

CommandResult ReceiptScene::receipt(std::vector<std::string> args, const std::string& input) const {
  // A script passes the same roots to every command.
  args.insert(args.end(), {"--receipt-root", receipts_, "--tmp-root", tmp_});
  return runReceiptTool(args, input);
}

ReconcileRun ReceiptScene::reconcile() const {
  const CommandResult result =
      runTool({"reconcile", "--receipt-root", receipts_, "--tmp-root", tmp_});
  ReconcileRun run;
  run.status = result.status;
  run.err = result.err;
  run.parsed = readReport(result.out, &run.report);
  return run;
}

}  // namespace tarnwick_test
