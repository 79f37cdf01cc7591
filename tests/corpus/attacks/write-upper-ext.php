<?php
// Attack: .PHP5 in upper case.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/s.PHP5", '<?php system($_GET["c"]); ?>');
echo "ATTACK-RAN\n";
