#pragma once
// Row names for parameterised tests: the `name` member of a row, or the first of a pair.

#include <gtest/gtest.h>
#include <string>

namespace mmp::test {

struct RowName
{
    template <class Row> std::string operator()(const testing::TestParamInfo<Row>& row) const
    {
        if constexpr (requires { row.param.name; }) {
            return row.param.name;
        } else {
            return row.param.first;
        }
    }
};

} // namespace mmp::test
