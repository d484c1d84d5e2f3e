// One recorded step of an update's file changes, and the two strategies that decide how a
// replacement is prepared: StrategyUseTempForNew writes the new file under a temp name and
// moves it onto the target at the commit; StrategyUseTempForOld moves the old file aside
// first and puts the new file at the target at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "content/core/result.h"

namespace quarn {
class FileBufferHandler;
}

namespace quarn_ContainerlessUpdate {

class PostWorkArray;
class IPostWork;
using PostWorkList = std::vector<std::unique_ptr<IPostWork>>;

class IPostWork {
 public:
  explicit IPostWork(bool keepOld) : m_keepOld(keepOld) {}
  virtual ~IPostWork() = default;

  // A new step of the same strategy about mainPath and tempPath. With deleteOnRollback the
  // rollback deletes tempPath, else it moves tempPath back to mainPath.
  std::unique_ptr<IPostWork> MakeStep(std::string mainPath, std::string tempPath, bool deleteOnRollback,
                                      bool recursive) const;
  virtual std::unique_ptr<IPostWork> Clone() const = 0;

  // Where the copy of an existing file (open in handler) goes; may move files aside and
  // record steps in the array. E_SUCCESS or E_FAILURE (logged).
  virtual quarn::Result PrepareExisting(quarn::FileBufferHandler& handler, const std::string& target,
                                        std::string* outPath, PostWorkArray& array, bool* moved, int flag) = 0;
  // Where a new file for target goes (oldPath: the file it replaces, or empty).
  virtual quarn::Result PrepareNew(const std::string& oldPath, const std::string& target, std::string* outPath,
                                   PostWorkArray& array, bool* moved, int flag) = 0;
  // The first commit action of the step; E_SUCCESS or E_FAILURE.
  virtual quarn::Result Finish(PostWorkArray& array) = 0;
  // Finishes the step at once (early cleanup); done tells whether it is over.
  virtual quarn::Result EarlyCleanup(PostWorkArray& array, bool* done) = 0;
  // Undoes the step; false (logged) when it could not.
  virtual bool Rollback();
  // Moves the files of the step into their final place, recording commit steps in the
  // array; E_SUCCESS or E_FAILURE.
  virtual quarn::Result Commit(PostWorkArray& array);

  const std::string& mainPath() const { return m_mainPath; }
  const std::string& tempPath() const { return m_tempPath; }
  bool deleteOnRollback() const { return m_delete; }
  bool recursive() const { return m_recursive; }
  bool keepOld() const { return m_keepOld; }
  // A commit step made by exchanging the two names; its rollback exchanges them again.
  bool exchanged() const { return m_exchanged; }

 protected:
  std::string m_mainPath;
  std::string m_tempPath;
  bool m_delete = false;
  bool m_recursive = false;
  bool m_keepOld;
  bool m_exchanged = false;
};

class StrategyUseTempForNew : public IPostWork {
 public:
  using IPostWork::IPostWork;
  std::unique_ptr<IPostWork> Clone() const override;
  quarn::Result PrepareExisting(quarn::FileBufferHandler& handler, const std::string& target, std::string* outPath,
                                PostWorkArray& array, bool* moved, int flag) override;
  quarn::Result PrepareNew(const std::string& oldPath, const std::string& target, std::string* outPath,
                           PostWorkArray& array, bool* moved, int flag) override;
  quarn::Result Finish(PostWorkArray& array) override;
  quarn::Result EarlyCleanup(PostWorkArray& array, bool* done) override;
};

class StrategyUseTempForOld : public IPostWork {
 public:
  using IPostWork::IPostWork;
  std::unique_ptr<IPostWork> Clone() const override;
  quarn::Result PrepareExisting(quarn::FileBufferHandler& handler, const std::string& target, std::string* outPath,
                                PostWorkArray& array, bool* moved, int flag) override;
  quarn::Result PrepareNew(const std::string& oldPath, const std::string& target, std::string* outPath,
                           PostWorkArray& array, bool* moved, int flag) override;
  quarn::Result Finish(PostWorkArray& array) override;
  quarn::Result EarlyCleanup(PostWorkArray& array, bool* done) override;
};

}  // namespace quarn_ContainerlessUpdate
