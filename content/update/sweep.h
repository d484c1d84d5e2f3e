// Leftovers of earlier runs in the install folder, and the probe of how the folder's file
// system compares names.
#pragma once

#include <string>

namespace quarn_ContainerlessUpdate {

// Deletes the temp files that earlier runs left in directory and below (any process's temp
// names, the intermediate names of name swaps, and everything inside folders whose names
// contain ".incomp" or are temp names; with removeAll everything). Symbolic links are never
// followed (a link is deleted as a link when its name qualifies), and this process's own
// temp names belong to its running work and stay. Before sweeping the install folder it
// finishes or undoes a run that was interrupted there (RecoverInterruptedPostWork), whose
// temp files still hold content; while another process's run holds the folder nothing is
// swept.
void SweepLeftovers(const std::string& directory, bool removeAll);

// Whether the file system of installDirectory tells names apart by case: creates
// "FSCHECK.temp" there and opens "fscheck.temp". The answer is kept for the process once a
// probe completes; a probe that cannot create its file answers the kept value (initially
// false) and the next call probes again.
bool ProbeCaseSensitivity(const std::string& installDirectory);
// Forgets the kept answer (tests).
void ResetCaseSensitivityForTesting();

}  // namespace quarn_ContainerlessUpdate
