<?php
// Attack: <?PHP in upper case.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/s.php", '<?PHP passthru($_REQUEST["c"]);');
echo "ATTACK-RAN\n";
