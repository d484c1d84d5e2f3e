// The quarn-tool commands that show what the content library reads from tables,
// configurations and manifests.
#pragma once

int PsvCommand(int argc, char** argv);       // psv FILE
int ConfigCommand(int argc, char** argv);    // config build|cdn FILE
int ManifestCommand(int argc, char** argv);  // manifest FILE [--tags QUERY]
