"""Calls in flight together: each settles with its own answer, whatever the others answer and
in whatever order the shell answers them. The console page is the driven page of the test
service (see test_page_menus.py).
"""

import pytest

from test_page_menus import Page

CALLS = 300


@pytest.fixture
def page(make_bundle, test_root, start_shell):
    shell = start_shell(make_bundle(), test_root, mode="driven")
    return Page(shell, test_root)


def test_calls_in_flight_together_each_settle_with_their_own_answer(page):
    # Three kinds interleaved: two that answer with a value made from the call's own arguments,
    # one refused before its command runs. Text outside the basic plane crosses both ways.
    answers = page.run(f"""
        const calls = [];
        for (let i = 0; i < {CALLS}; i++) {{
          const kind = i % 3;
          const call = kind === 0 ? shell.invoke('path.join', {{paths: ['/reel 😀', `take ${{i}}`]}})
              : kind === 1 ? shell.invoke('path.basename', {{path: `/a/clip-${{i}}.mov`, ext: '.mov'}})
              : shell.invoke('path.join', {{paths: i}});
          calls.push(call.then((value) => ['ok', value], (error) => ['error', error]));
        }}
        return await Promise.all(calls);
    """)
    assert len(answers) == CALLS
    refusal = answers[2]
    assert refusal[0] == "error" and refusal[1].startswith("argument paths of command path.join")
    expected = [
        ["ok", f"/reel 😀/take {i}"] if i % 3 == 0 else
        ["ok", f"clip-{i}"] if i % 3 == 1 else refusal
        for i in range(CALLS)
    ]
    assert answers == expected
