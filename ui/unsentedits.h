#pragma once
// The edits the meter has not got. From the worker's results it keeps what the meter last held
// and how the controls stood then: the controls that differ are marked; before the link ends
// with edits unsent the operator is asked whether to send them first; edits a refusal or a lost
// link left unsent are offered back once the same meter has been read again. The controls stay
// the editor's and the grid's; this keeps copies of what they held.

#include "files/rangetemplate.h"
#include "link/bluetoothaddress.h"
#include "parametereditor.h"
#include "record/paramblock.h"

#include <functional>
#include <optional>

class QLabel;
class QWidget;
class RangeGrid;
namespace mmp {
struct LinkResult;
}

class UnsentEdits
{
public:
    // What the link's end waits for, once the meter has acknowledged the edits sent first.
    enum class AfterWrite
    {
        Nothing,
        Disconnect,
        Exit,
    };

    // What the window does once a result is taken in, after the worker's notification.
    enum class Next
    {
        Nothing,
        Offer,      // offer() the edits the last link left unsent
        Disconnect, // the edits are sent: end the link
        Exit,       // the edits are sent: close the window
    };

    // unsetDates: the note that names the dates the meter has not set. window: the questions'.
    UnsentEdits(ParameterEditor& editor, RangeGrid& grid, QLabel& unsetDates, QWidget& window);

    // A record was collected for the meter: the controls as they are now are what it gets.
    void recordCollected();
    // The worker's result: what the meter holds now, and what follows.
    Next observe(const mmp::LinkResult& result);

    // Whether the controls hold edits the meter has not got.
    bool pending() const;
    // The marks, after any change of a control or of what the meter holds.
    void refreshMarks();

    // Asks, when edits are pending, before the link ends; send is "Send parameters" (false when
    // the grid's check stopped it). True when the link may end now; false when the operator
    // cancelled, or when the edits go first (then observe() says to end it once they are in).
    bool mayEndLink(AfterWrite then, const std::function<bool()>& send);
    // The edits the last link left unsent back into the controls, on the operator's word; true
    // when they are back. Asked once.
    bool offer();

private:
    // Everything the operator can change, as the controls hold it.
    struct Edits
    {
        ParameterEditor::State editor;
        mmp::RangeTemplate grid;

        bool operator==(const Edits& other) const
        {
            return editor == other.editor && grid.selectedIndex == other.grid.selectedIndex &&
                   grid.cells == other.grid.cells;
        }
    };
    struct Left
    {
        mmp::BluetoothAddress meter;
        Edits edits;
    };

    Edits current() const;

    ParameterEditor& m_editor;
    RangeGrid& m_grid;
    QLabel& m_unsetDates;
    QWidget& m_window;

    std::optional<mmp::ParamBlock> m_meterRecord; // what the meter last held, as it holds it
    std::optional<Edits> m_baseline;              // the controls when the meter last held them
    std::optional<Edits> m_sending;               // the controls of the record under way
    std::optional<Left> m_left; // by a refusal or a lost link, offered after the next read
    AfterWrite m_afterWrite = AfterWrite::Nothing;
};
