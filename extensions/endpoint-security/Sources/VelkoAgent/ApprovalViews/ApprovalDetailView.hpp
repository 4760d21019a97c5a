#pragma once
// The review page of one approval request in the popover's approvals block: a header with the
// way back to the queue and the live countdown, what the agent asks for (the enriched card, the
// presented command and reasons, or the request's own fields), the full command or tool input in
// a small selectable box, the raw tool input behind a disclosure, and the decision controls:
// Allow, Deny, "Deny with note…" with its note editor, and "Deny all from this session".
//
// The page keeps only the note being written and whether its editor is open; everything else it
// reads from the request it was built with and the store, which it observes. Every decision goes
// to the actions; while the request's id is busy every decision control is disabled. Main thread.
#include <QWidget>

#include <memory>

#include <velko/viewkit/Observe.hpp>

#include "Approval/ApprovalModel.hpp"
#include "ApprovalViews/ApprovalPromptCard.hpp"

class QPlainTextEdit;
class QPushButton;
class QTextCursor;
class QVBoxLayout;

namespace velko::agent {

class ApprovalDetailView : public QWidget {
    Q_OBJECT
public:
    enum class Layout { enriched, presented, legacy };
    static constexpr std::size_t kNoteLimit = 500;

    ApprovalDetailView(ApprovalRequest request, ApprovalStore& store, ApprovalViewActions actions,
                       ApprovalTicker& ticker = ApprovalSystemTicker::shared(), QWidget* parent = nullptr);

    const ApprovalRequest& request() const { return request_; }
    Layout layoutKind() const { return layout_; }
    bool writingGuidance() const { return writing_; }
    QString guidance() const { return guidance_; }
    void setGuidance(const QString& text);
    // Redraws the decision controls from the store now.
    void refresh();

    // "12/500": the note's scalar count against the limit, and whether it is over.
    static QString counterText(const QString& note);
    static bool overLimit(const QString& note);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void buildRequest(QVBoxLayout* column);
    void rebuildDecisions();
    void buildDecisions(bool busy);
    void restoreFocus(const QString& control, const QTextCursor& cursor);
    QWidget* field(const QString& label, const QString& value);
    QWidget* fullTextBox(const std::string& text, int maxHeight);
    QWidget* rawInputDisclosure();

    ApprovalRequest request_;
    ApprovalStore& store_;
    ApprovalViewActions actions_;
    ApprovalTicker& ticker_;
    ApprovalPrompt prompt_;
    Layout layout_;
    QString guidance_;
    bool writing_ = false;
    QWidget* decisions_ = nullptr;
    QVBoxLayout* decisionsColumn_ = nullptr;
    ApprovalNoteField* noteField_ = nullptr;
    std::unique_ptr<viewkit::Observation> observation_;
};

}  // namespace velko::agent
